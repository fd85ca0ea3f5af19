// What posix_spawn and exec take for a test's child program: the null-ended lists of pointers
// for its arguments and its environment. Header-only.
#pragma once

#include <string>
#include <vector>

extern char** environ;

namespace ombri::test {

// Points into `texts`, which must outlive the list and stay unchanged while it is used.
inline std::vector<char*> spawn_list(std::vector<std::string>& texts)
{
    std::vector<char*> list;
    list.reserve(texts.size() + 1);
    for (auto& text : texts)
        list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

// `first` ("NAME=value" each), then this process's environment; a name in `first` wins, as the
// first entry of a name is the one a program reads.
inline std::vector<std::string> environment_with(std::vector<std::string> first)
{
    for (char** entry = environ; *entry; ++entry)
        first.emplace_back(*entry);
    return first;
}

}  // namespace ombri::test
