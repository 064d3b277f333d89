// tandrix: the sysop's tool for a host's databases (tool.h, README).
#include <iostream>

#include "tools/tandrix/tool.h"

int main(int argc, char** argv) {
  return tandrix::RunTandrix(argc, argv, std::cout, std::cerr);
}
