"""The end of the service: the Stop control with a child running, and a
listener that cannot be set up."""
from conftest import (SERVICE_NAME, ProcessWatch, Service, port_holder, port_open, program,
                      wait_until, windows_path)
from test_service import SERVICE, Probes, service_unix_pid


def test_stop_control_ends_the_child_then_the_process(wine):
    running = Service(wine, program(SERVICE))
    running.install_and_start()
    try:
        record = Probes(running).start("until stopped")
        watch = ProcessWatch(wine, record.pid, running.pid)
        try:
            # The process ends inside its Stop handler without a stop report,
            # so Wine's sc reports an error (109); what counts is the ends.
            ended = running.stop_control(watch)
        finally:
            watch.kill()
        child_code, child_end = ended[record.pid]
        service_code, service_end = ended[running.pid]
        assert child_code == 1
        assert service_code == 0
        assert child_end <= service_end
        assert wait_until(lambda: not port_open(), timeout=30)
    finally:
        running.pid = None
        running.stop_and_remove()


def test_taken_port_ends_the_service(wine):
    holder = port_holder()
    running = Service(wine, program(SERVICE))
    try:
        wine.run("sc", "delete", SERVICE_NAME)
        wine.run("sc", "create", SERVICE_NAME, "binpath=", windows_path(program(SERVICE)),
                 check=True)
        wine.run("net", "start", SERVICE_NAME)
        # Running was reported before the bind; then the process ends.
        assert wait_until(lambda: not service_alive(wine), timeout=60)
    finally:
        holder.close()
        running.stop_and_remove()


def service_alive(wine):
    try:
        service_unix_pid(wine, SERVICE)
        return True
    except AssertionError:
        return False
