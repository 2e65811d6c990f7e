// Beast and Asio are built in separate-compilation mode; their implementation lives here, once.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
