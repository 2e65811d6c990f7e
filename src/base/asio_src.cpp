// Asio is built in separate-compilation mode; its implementation lives here, once, at the
// bottom of the layers, as the listener and the drivers' coroutines all use it.
#include <boost/asio/impl/src.hpp>
