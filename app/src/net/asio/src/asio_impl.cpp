// The compiled bodies of Asio and Beast for the whole program: every user compiles against the
// declarations only (separate compilation keeps their sources light).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
