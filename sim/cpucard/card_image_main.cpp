// norix_cpucard_image: makes and shows image files of simulated CPU cards (card_image_tool.h).
#include "sim/cpucard/card_image_tool.h"

#include <iostream>

int main(int argc, char** argv) {
    return sim::cpucard::RunCardImageTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
