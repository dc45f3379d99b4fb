// Asio is built in separate-compilation mode: its non-template code is compiled once, here, instead of inline in
// every translation unit that includes it.
#include <boost/asio/impl/src.hpp>
