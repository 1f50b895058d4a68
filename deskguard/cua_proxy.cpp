// deskguard: the screening proxy in front of the outside GUI-control driver.
#include "deskguard/cua_safety_proxy.hpp"

int main(int argc, char** argv) { return deskguard::deskguard_main(argc, argv); }
