// A stand-in for the platform's data protection: the blob is a tag naming the entropy followed
// by the plain bytes XORed with a constant, so a blob opens only under the entropy it was
// made with. Either direction can be made to refuse.
#pragma once

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/data_protection.hpp"

namespace ombri::test {

class FakeDataProtection : public platform::DataProtection {
public:
    std::atomic<bool> refuse_protect{false};

    Expected<std::vector<std::uint8_t>, std::string> protect(std::span<const std::uint8_t> plain,
                                                            std::string_view entropy) override
    {
        if (refuse_protect)
            return unexpected(std::string("protection refused (os error 5)"));
        const std::string tag = "fake[" + std::string(entropy) + "]";
        std::vector<std::uint8_t> blob(tag.begin(), tag.end());
        for (std::uint8_t b : plain)
            blob.push_back(b ^ 0x5A);
        return blob;
    }

    Expected<SecretBytes, std::string> unprotect(std::span<const std::uint8_t> blob,
                                                 std::string_view entropy) override
    {
        const std::string tag = "fake[" + std::string(entropy) + "]";
        if (blob.size() < tag.size() || !std::equal(tag.begin(), tag.end(), blob.begin()))
            return unexpected(std::string("The data is invalid. (os error 13)"));
        std::vector<std::uint8_t> plain;
        for (std::size_t i = tag.size(); i < blob.size(); ++i)
            plain.push_back(blob[i] ^ 0x5A);
        return SecretBytes(std::move(plain));
    }
};

}  // namespace ombri::test
