#include "support/long_names.hpp"

#include <string_view>

namespace ombri::test {

std::string name_of_length(std::size_t length, char letter)
{
    constexpr std::string_view top = ".test";
    std::string name;
    // Each full label and its dot take 63 bytes; the last label takes what remains (1 to 63).
    while (length - top.size() - name.size() > 63)
        name += std::string(62, letter) + ".";
    name += std::string(length - top.size() - name.size(), letter);
    return name + std::string(top);
}

}  // namespace ombri::test
