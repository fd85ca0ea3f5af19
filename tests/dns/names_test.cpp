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
    const char* relative;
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
        {"_acme-challenge.other.org", "example.com", "@"},
        {"com", "example.com", "@"},
        {"EXAMPLE.COM", "example.com", "@"},
        // No full stop is required in front of the zone.
        {"fooexample.com", "example.com", "foo"},
        {"a...example.com", "example.com", "a"},
        // The zone is used as given.
        {"x.example.com", "example.com.", "@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + c.zone);
        EXPECT_EQ(relative_record_name(c.name, c.zone), c.relative);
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
