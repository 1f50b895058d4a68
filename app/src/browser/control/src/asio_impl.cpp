// The compiled bodies of Asio and Beast for this library (separate compilation keeps the other
// sources light).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
