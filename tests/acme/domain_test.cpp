#include "acme/domain.hpp"

#include <gtest/gtest.h>

#include "common/domain_display.hpp"
#include "support/long_names.hpp"
#include "support/scoped_locale.hpp"

namespace ombri {
namespace {

constexpr std::string_view k_empty = "域名不能为空";
constexpr std::string_view k_wildcard_depth = "通配符域名至少需要一级子域，如 *.example.com";
constexpr std::string_view k_star = "域名中只能有一个 * 且必须位于开头";
constexpr std::string_view k_bad_char = "域名包含非法字符";
constexpr std::string_view k_too_long = "域名过长";
constexpr std::string_view k_two_labels = "域名至少包含两级，如 example.com";
constexpr std::string_view k_label = "域名标签格式不正确";
constexpr std::string_view k_numeric = "顶级域不能为纯数字（IP 不支持）";

// Labels of 63, 63, 63 and `last` bytes: 192 + last bytes in all.
std::string long_name(std::size_t last)
{
    return std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(last, 'd');
}

struct DomainCase {
    std::string input;
    std::string expected;  // the normalised name, or the refusal's message
    bool accepted;
};

std::vector<DomainCase> domain_cases()
{
    return {
        {"  Shop.TEST \t", "shop.test", true},
        {"*.Shop.test", "*.shop.test", true},
        {"\xE3\x80\x80shop.test\xC2\xA0", "shop.test", true},  // ideographic space, no-break space
        {"Bücher.TEST", "xn--bcher-kva.test", true},
        {"例子.测试", "xn--fsqu00a.xn--0zwm56d", true},
        {"shop。test", "shop.test", true},
        {"ＳＨＯＰ.test", "shop.test", true},
        // Unicode lower case gives a final sigma only at the end of a word (the full stop lets
        // the next label continue it), and nontransitional processing keeps it.
        {"ΣΑΣ.test", "xn--mxa9ab.test", true},
        {"TEST.ΣΑΣ", "test.xn--mxa8ab", true},
        {"ß.test", "xn--zca.test", true},
        {"xn--bcher-kva.test", "xn--bcher-kva.test", true},
        {"a--b.shop.test", "a--b.shop.test", true},
        {"ab--cd.shop.test", "ab--cd.shop.test", true},
        {"123.test", "123.test", true},
        {"*.co.uk", "*.co.uk", true},
        {long_name(61), long_name(61), true},
        {"*." + long_name(61), "*." + long_name(61), true},
        {std::string(63, 'a') + ".test", std::string(63, 'a') + ".test", true},
        {"", std::string(k_empty), false},
        {"   ", std::string(k_empty), false},
        {"*.test", std::string(k_wildcard_depth), false},
        {"*.", std::string(k_wildcard_depth), false},
        {"*.*", std::string(k_wildcard_depth), false},
        {"a.*.shop.test", std::string(k_star), false},
        {"**.shop.test", std::string(k_star), false},
        {"*shop.test", std::string(k_star), false},
        {"*", std::string(k_star), false},
        {"*.a/b*.test", std::string(k_star), false},
        {"user@shop.test", std::string(k_bad_char), false},
        {"https://shop.test", std::string(k_bad_char), false},
        {"sh op.test", std::string(k_bad_char), false},
        {"xn--abc.test", std::string(k_bad_char), false},
        {long_name(62), std::string(k_too_long), false},
        {std::string(64, 'a') + ".test", std::string(k_label), false},
        {std::string(70, 'a') + "." + long_name(61), std::string(k_too_long), false},
        {"localhost", std::string(k_two_labels), false},
        {"test.", std::string(k_label), false},
        {"a_b.shop.test", std::string(k_label), false},
        {"shop.test.", std::string(k_label), false},
        {"a..b.test", std::string(k_label), false},
        {"-a.shop.test", std::string(k_label), false},
        {"a-.shop.test", std::string(k_label), false},
        {"a!b.test", std::string(k_label), false},
        {"192.168.1.10", std::string(k_numeric), false},
        {"shop.123", std::string(k_numeric), false},
    };
}

class ValidateDomain : public testing::TestWithParam<DomainCase> {};

TEST_P(ValidateDomain, NormalisesOrRefuses)
{
    const DomainCase& c = GetParam();
    auto result = validate_domain(c.input);
    if (c.accepted) {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.expected);
    } else {
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error().code(), ErrorCode::InvalidDomain);
        EXPECT_EQ(result.error().message(), c.expected);
        EXPECT_FALSE(result.error().detail());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ValidateDomain, testing::ValuesIn(domain_cases()));

TEST(ValidateDomainLocale, LowerCaseIgnoresTheProcessLocale)
{
    // A Turkish locale must not turn the capital I into a dotless i.
    test::ScopedLocale turkish("tr_TR");
    if (!turkish.active())
        GTEST_SKIP() << "no Turkish locale available";
    auto result = validate_domain("MAIL.TEST");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "mail.test");
}

// The form a person reads is the one typed: every IDNA label in Unicode, the rest as stored. A
// name goes round: validated from its display form, it gives the stored form again.
struct DisplayCase {
    const char* stored;
    const char* shown;
    bool valid = true;  // a name validate_domain accepts
};

const DisplayCase k_display_cases[] = {
    {"xn--czrs0t.walk.test", "商店.walk.test"},
    {"*.xn--czrs0t.walk.test", "*.商店.walk.test"},
    {"www.xn--czrs0t.walk.test", "www.商店.walk.test"},
    {"xn--bcher-kva.test", "bücher.test"},
    {"xn--fsqu00a.xn--0zwm56d", "例子.测试"},
    {"shop.walk.test", "shop.walk.test"},
    {"a--b.shop.test", "a--b.shop.test"},
    // Not a valid IDNA label: shown as stored, the other labels still in their own form.
    {"xn--.xn--czrs0t.test", "xn--.商店.test", false},
    {"xn--zz-zzzzzzzzzzzzzz.test", "xn--zz-zzzzzzzzzzzzzz.test", false},
    {"", "", false},
};

class DisplayDomain : public testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayDomain, ShowsIdnaLabelsInUnicode)
{
    const DisplayCase& c = GetParam();
    EXPECT_EQ(display_domain(c.stored), c.shown);
    if (!c.valid)
        return;
    auto again = validate_domain(c.shown);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, c.stored);
}

INSTANTIATE_TEST_SUITE_P(Table, DisplayDomain, testing::ValuesIn(k_display_cases));

TEST(StripWildcardPrefix, RemovesOnlyALeadingStarDot)
{
    EXPECT_EQ(strip_wildcard_prefix("*.shop.test"), "shop.test");
    EXPECT_EQ(strip_wildcard_prefix("*."), "");
    EXPECT_EQ(strip_wildcard_prefix("*"), "*");
    EXPECT_EQ(strip_wildcard_prefix("shop.test"), "shop.test");
    EXPECT_EQ(strip_wildcard_prefix("a.*.test"), "a.*.test");
}

struct NamesCase {
    std::string name;
    std::string domain;
    std::vector<std::string> alt_names;
    std::string challenge_type;
    // Empty when accepted.
    std::optional<ErrorCode> code;
    std::string message;
    std::vector<std::string> normalised_alt_names;
};

class NormalizeRequestNames : public testing::TestWithParam<NamesCase> {};

TEST_P(NormalizeRequestNames, AppliesTheCrossNameRules)
{
    const NamesCase& c = GetParam();
    IssueRequest req;
    req.domain = c.domain;
    req.alt_names = c.alt_names;
    req.challenge_type = c.challenge_type;
    req.dns_manual = true;
    IssueRequest before = req;
    auto result = normalize_request_names(req);
    if (!c.code) {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(req.alt_names, c.normalised_alt_names);
        return;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), *c.code);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_FALSE(result.error().detail());
    EXPECT_EQ(req.domain, before.domain);
    EXPECT_EQ(req.alt_names, before.alt_names);
}

const std::string k_multi_wildcard = "多域名证书不支持通配符（请使用 *. 主域名申请）";
const std::string k_record_too_long = "域名过长，无法使用 DNS 验证：验证记录名 _acme-challenge.<域名> 会超过 253 字节";
// "_acme-challenge." takes 16 bytes: a name of 237 leaves a record name of exactly 253.
const std::string k_longest_for_dns = test::name_of_length(237);
const std::string k_too_long_for_dns = test::name_of_length(238);

INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeRequestNames,
    testing::Values(
        NamesCase{"plain", "Shop.test", {" WWW.shop.test", "Shop.test", "shop.test"}, "http01", {}, "",
                  {"www.shop.test", "shop.test", "shop.test"}},
        NamesCase{"covered", "*.shop.test", {"a.shop.test"}, "dns01", ErrorCode::InvalidDomain,
                  "a.shop.test 已被通配符 *.shop.test 覆盖，无需重复添加", {}},
        NamesCase{"base and deeper names", "*.Shop.test", {"shop.test", "a.b.shop.test"}, "dns01", {}, "",
                  {"shop.test", "a.b.shop.test"}},
        NamesCase{"wildcard further name after a covered one", "*.shop.test", {"a.shop.test", "*.other.test"},
                  "dns01", ErrorCode::InvalidDomain, k_multi_wildcard, {}},
        NamesCase{"wildcard further name", "shop.test", {"*.other.test"}, "dns01", ErrorCode::InvalidDomain,
                  k_multi_wildcard, {}},
        NamesCase{"invalid further name first", "shop.test", {"bad_name.test", "*.other.test"}, "dns01",
                  ErrorCode::InvalidDomain, "域名标签格式不正确", {}},
        NamesCase{"invalid main name", "localhost", {"*.other.test"}, "dns01", ErrorCode::InvalidDomain,
                  "域名至少包含两级，如 example.com", {}},
        NamesCase{"wildcard over http", "*.shop.test", {}, "http01", ErrorCode::ChallengeUnsupported,
                  "通配符证书只能使用 DNS 验证", {}},
        NamesCase{"wildcard over DNS in capitals", "*.shop.test", {}, "DNS01", ErrorCode::ChallengeUnsupported,
                  "通配符证书只能使用 DNS 验证", {}},
        NamesCase{"covered before challenge", "*.shop.test", {"x.shop.test"}, "http01", ErrorCode::InvalidDomain,
                  "x.shop.test 已被通配符 *.shop.test 覆盖，无需重复添加", {}},
        NamesCase{"wildcard over DNS", "*.shop.test", {"Bücher.shop.test.example"}, "dns01", {}, "",
                  {"xn--bcher-kva.shop.test.example"}},
        NamesCase{"longest name over DNS", k_longest_for_dns, {}, "dns01", {}, "", {}},
        NamesCase{"name over DNS past the record limit", k_too_long_for_dns, {}, "dns01", ErrorCode::InvalidDomain,
                  k_record_too_long, {}},
        NamesCase{"same name over HTTP", k_too_long_for_dns, {}, "http01", {}, "", {}},
        NamesCase{"wildcard whose base passes the record limit", "*." + k_too_long_for_dns, {}, "dns01",
                  ErrorCode::InvalidDomain, k_record_too_long, {}},
        NamesCase{"wildcard whose base just fits", "*." + k_longest_for_dns, {}, "dns01", {}, "", {}},
        NamesCase{"further name past the record limit", "shop.test", {"a.test", k_too_long_for_dns}, "dns01",
                  ErrorCode::InvalidDomain, k_record_too_long, {}}),
    [](const testing::TestParamInfo<NamesCase>& info) {
        std::string name;
        for (char c : info.param.name)
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(NormalizeRequestNames, StoresTheNormalisedMainName)
{
    IssueRequest req;
    req.domain = " *.Bücher.TEST ";
    req.challenge_type = "dns01";
    ASSERT_TRUE(normalize_request_names(req));
    EXPECT_EQ(req.domain, "*.xn--bcher-kva.test");
}

}  // namespace
}  // namespace ombri
