// norix_mifare_image: makes and shows image files of simulated Mifare Classic cards
// (mifare_image_tool.h).
#include "sim/mifare/mifare_image_tool.h"

#include <iostream>

int main(int argc, char** argv) {
    return sim::mifare::RunMifareImageTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
