// Beast and Asio's TLS are built in separate-compilation mode; their implementation lives
// here, once (Asio's own is in base/asio_src.cpp).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
