// Asio's TLS layer and Beast are built in separate-compilation mode: their non-template code (TLS engine, SHA-1,
// base64, the deflate codec, HTTP parsing tables) is compiled once, here, instead of in every unit that includes them.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
