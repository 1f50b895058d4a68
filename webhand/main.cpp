// webhand: browser tools for the agent, forwarded to app's local browser bridge.
#include "webhand/mcp_server.hpp"

int main(int argc, char** argv) { return webhand::webhand_main(argc, argv); }
