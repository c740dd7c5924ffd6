// zintractl: the operator's command line for the agent on this machine (see ctl.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/zintractl/ctl.h"

int main(int argc, char** argv) {
  return zintra::zintractl::Main(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
