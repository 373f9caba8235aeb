// The demo program: the program helper allows by default. It writes a few
// lines to standard error, naming its argument, so that start and logs show
// something out of the box, then exits.
#include <cstdio>

int main(int argc, char** argv) {
  const char* argument = argc > 1 ? argv[1] : "";
  std::fprintf(stderr, "demo program started\n");
  std::fprintf(stderr, "argument: %s\n", argument);
  std::fprintf(stderr, "demo program finished\n");
  return 0;
}
