// The compiled parts of the header-only Boost.Asio and Boost.Beast, built
// once here instead of in every file that uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
