#include <gtest/gtest.h>

#include "dns/names.hpp"

namespace ombri {
namespace {

struct ZoneCase {
    const char* name;
    const char* zone;
};

TEST(ZoneForName, RegistrableDomainByThePublicSuffixList)
{
    const ZoneCase cases[] = {
        {"example.com", "example.com"},
        {"_acme-challenge.example.com", "example.com"},
        {"_acme-challenge.example.com.", "example.com"},
        {"_acme-challenge.example.com...", "example.com"},
        {"_acme-challenge.WWW.Example.COM", "example.com"},
        {"*.example.com", "example.com"},
        {"_acme-challenge.deep.sub.example.org", "example.org"},
        // Multi-label suffixes.
        {"_acme-challenge.shop.com.cn", "shop.com.cn"},
        {"_acme-challenge.www.shop.com.cn.", "shop.com.cn"},
        {"a.b.example.co.uk", "example.co.uk"},
        // Wildcard rule *.ck and its exception !www.ck.
        {"a.b.ck", "a.b.ck"},
        {"foo.www.ck", "www.ck"},
        // A last label in no rule: the default rule makes it the suffix.
        {"_acme-challenge.host.internal-zone-xyz", "host.internal-zone-xyz"},
        // Names with nothing in front of their suffix use the last two labels, or themselves.
        {"com.cn", "com.cn"},
        {"co.uk.", "co.uk"},
        {"com", "com"},
        {"COM", "com"},
        {"", ""},
        {"...", ""},
        // Non-ASCII names are lower-cased by the Unicode rules before the lookup.
        {"_acme-challenge.例子.中国", "例子.中国"},
        {"_acme-challenge.ÄBC.DE", "äbc.de"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zone_for_name(c.name), c.zone);
    }
}

struct RelativeCase {
    const char* name;
    const char* zone;
    const char* relative;  // null: outside the zone
};

TEST(RelativeRecordName, PartInFrontOfTheZone)
{
    const RelativeCase cases[] = {
        {"_acme-challenge.example.com", "example.com", "_acme-challenge"},
        {"_acme-challenge.example.com.", "example.com", "_acme-challenge"},
        {"_acme-challenge.www.example.com", "example.com", "_acme-challenge.www"},
        {"_acme-challenge.shop.com.cn", "shop.com.cn", "_acme-challenge"},
        // The apex is the empty text, not "@".
        {"example.com", "example.com", ""},
        {"example.com..", "example.com", ""},
        {"a...example.com", "example.com", "a"},
        // Letter case does not decide which zone a name is in; the part in front keeps its own.
        {"EXAMPLE.COM", "example.com", ""},
        {"_acme-challenge.WWW.Example.Com", "example.com", "_acme-challenge.WWW"},
        {"_acme-challenge.example.com", "EXAMPLE.com", "_acme-challenge"},
        // Outside the zone: a provider would otherwise be asked to change the apex.
        {"_acme-challenge.other.org", "example.com", nullptr},
        {"com", "example.com", nullptr},
        {"", "example.com", nullptr},
        {"fooexample.com", "example.com", nullptr},
        {"_acme-challenge.fooexample.com", "example.com", nullptr},
        {"x.example.com", "example.com.", nullptr},
        {"_acme-challenge.ex\xC3\x84mple.com", "ex\xC3\xA4mple.com", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + c.zone);
        const auto relative = relative_record_name(c.name, c.zone);
        if (!c.relative) {
            EXPECT_EQ(relative, std::nullopt) << *relative;
            continue;
        }
        ASSERT_TRUE(relative.has_value());
        EXPECT_EQ(*relative, c.relative);
    }
}

struct EncodeCase {
    const char* text;
    const char* encoded;
};

TEST(PercentEncode, UnreservedBytesStayEverythingElseIsEscaped)
{
    const EncodeCase cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"*", "%2A"},
        {"/", "%2F"},
        {"=", "%3D"},
        {"&", "%26"},
        {":", "%3A"},
        {"+", "%2B"},
        {" ", "%20"},
        {"%", "%25"},
        {"\n", "%0A"},
        {"中", "%E4%B8%AD"},
        {"_acme-challenge.example.com", "_acme-challenge.example.com"},
        {"a b=c&d", "a%20b%3Dc%26d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percent_encode(c.text), c.encoded);
    }
    EXPECT_EQ(percent_encode(std::string("\xFF\x00", 2)), "%FF%00");
}

}  // namespace
}  // namespace ombri
