#include <gtest/gtest.h>

#include <string>

#include "backup/payload.hpp"

namespace ombri {
namespace {

BackupPayload sample()
{
    BackupPayload p;
    p.format = "ombri-backup";
    p.format_version = 1;
    p.app_version = "0.1.11";
    p.created_at = "2026-09-10T15:30:00.250+08:00";
    p.source_host = "DESK-1";
    p.db = "U1FMaXRl";
    p.db_version = 3;
    p.certs = {CertBundle{"*.shop.test", {CertFile{"fullchain.pem", "QQ=="}, CertFile{"privkey.pem", ""}}},
               CertBundle{"empty.test", {}}};
    p.secrets = {SecretEntry{"acme_account:staging:ops@shop.test", "-----BEGIN EC PRIVATE KEY-----\n"},
                 SecretEntry{"dns_provider:1", "{\"token\":\"t\\\"\"}"}};
    return p;
}

// A document whose unknown key "pad" holds `count` empty arrays: the document holds 11 + count
// values.
std::string padded(std::size_t count);

// A document with the given raw JSON for formatVersion, createdAt and dbVersion.
std::string document(const std::string& format_version = "1", const std::string& created_at = "\"c\"",
                     const std::string& db_version = "3", const std::string& certs = "[]",
                     const std::string& secrets = "[]", const std::string& extra = "")
{
    return "{" + extra + R"("format":"ombri-backup","formatVersion":)" + format_version +
           R"(,"appVersion":"0.1.11","createdAt":)" + created_at + R"(,"sourceHost":"h","db":"","dbVersion":)" +
           db_version + ",\"certs\":" + certs + ",\"secrets\":" + secrets + "}";
}

std::string padded(std::size_t count)
{
    std::string pad = "\"pad\":[";
    for (std::size_t i = 0; i < count; ++i)
        pad += i == 0 ? "[]" : ",[]";
    return document("1", "\"c\"", "3", "[]", "[]", pad + "],");
}

TEST(BackupPayload, WrittenCompactInDeclaredOrder)
{
    BackupPayload p;
    p.format = "ombri-backup";
    p.format_version = 1;
    p.app_version = "0.1.11";
    p.created_at = "t";
    p.source_host = "h\x01/\xE4\xB8\xAD";
    p.db = "";
    p.db_version = -1;
    EXPECT_EQ(serialize_backup_payload(p),
              R"({"format":"ombri-backup","formatVersion":1,"appVersion":"0.1.11","createdAt":"t",)"
              R"("sourceHost":"h\u0001/)"
              "\xE4\xB8\xAD"
              R"(","db":"","dbVersion":-1,"certs":[],"secrets":[]})");
}

TEST(BackupPayload, ReadsBackWhatItWrites)
{
    const BackupPayload p = sample();
    auto read = deserialize_backup_payload(serialize_backup_payload(p));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, p);
}

TEST(BackupPayload, ArrayFormsAndUnknownKeys)
{
    const std::string array_form =
        R"(["ombri-backup",1,"0.1.11","c","h","",3,[["a.test",[["f","QQ=="]]]],[["k","v"]]])";
    auto from_array = deserialize_backup_payload(array_form);
    ASSERT_TRUE(from_array.has_value()) << from_array.error();
    EXPECT_EQ(from_array->certs.at(0).files.at(0).name, "f");
    EXPECT_EQ(from_array->secrets.at(0).value, "v");

    auto with_extra = deserialize_backup_payload(
        " \n" + document("1", "\"c\"", "3", R"([{"domain":"a","files":[],"more":1}])", "[]", R"("extra":{"deep":[[[{"x":null}]]]},)") + "\r\n\t");
    ASSERT_TRUE(with_extra.has_value()) << with_extra.error();
    EXPECT_EQ(with_extra->certs.at(0).domain, "a");
}

TEST(BackupPayload, UnknownKeysMayRepeatAtEveryLevel)
{
    struct Case {
        std::string name;
        std::string text;
    };
    const Case cases[] = {
        {"top level", document("1", "\"c\"", "3", "[]", "[]", R"("x":1,"x":{"y":[]},)")},
        {"top level after the fields", [] {
             auto d = document();
             return d.insert(d.size() - 1, R"(,"note":"a","note":"b")");
         }()},
        {"inside a bundle", document("1", "\"c\"", "3", R"([{"domain":"a","more":1,"more":2,"files":[]}])")},
        {"inside a file", document("1", "\"c\"", "3", R"([{"domain":"a","files":[{"name":"f","z":0,"z":0,"data":""}]}])")},
        {"inside a secret", document("1", "\"c\"", "3", "[]", R"([{"key":"k","value":"v","w":[],"w":null}])")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = deserialize_backup_payload(c.text);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->format, "ombri-backup");
    }
}

TEST(BackupPayload, RefusesWhatIsNotTheRecord)
{
    struct Case {
        std::string name;
        std::string text;
        std::string error_part;
    };
    const Case cases[] = {
        {"empty object", "{}", "missing field `format`"},
        {"repeated field", R"({"format":"ombri-backup","format":"ombri-backup"})", "duplicate field `format`"},
        {"snake case key", [] { auto d = document(); return d.replace(d.find("formatVersion"), 13, "format_version"); }(),
         "missing field `formatVersion`"},
        {"version 256", document("256"), "invalid value"},
        {"version -1", document("-1"), "invalid value"},
        {"version 1.0", document("1.0"), "invalid type"},
        {"version 1e0", document("1e0"), "invalid type"},
        {"version text", document("\"1\""), "invalid type"},
        {"version null", document("null"), "invalid type"},
        {"version minus zero", document("-0"), "invalid type"},
        {"db version minus zero", document("1", "\"c\"", "-0"), "invalid type"},
        {"bundle domain repeated", document("1", "\"c\"", "3", R"([{"domain":"a","domain":"a","files":[]}])"),
         "duplicate field `domain`"},
        {"file data repeated", document("1", "\"c\"", "3", R"([{"domain":"a","files":[{"name":"f","data":"","data":""}]}])"),
         "duplicate field `data`"},
        {"secret key repeated", document("1", "\"c\"", "3", "[]", R"([{"key":"k","key":"k","value":"v"}])"),
         "duplicate field `key`"},
        {"db version repeated", [] {
             auto d = document();
             return d.insert(d.size() - 1, R"(,"dbVersion":3)");
         }(),
         "duplicate field `dbVersion`"},
        {"db version too large", document("1", "\"c\"", "9223372036854775808"),
         "invalid value"},
        {"text field null", document("1", "null"), "invalid type"},
        {"eight elements", R"(["ombri-backup",1,"0.1.11","c","h","",3,[]])", "struct BackupPayload with 9 elements"},
        {"ten elements", R"(["ombri-backup",1,"0.1.11","c","h","",3,[],[],1])", "invalid length"},
        {"bundle not a record", document("1", "\"c\"", "3", "[1]"), "struct CertBundle"},
        {"bundle too short", document("1", "\"c\"", "3", R"([["a"]])"), "struct CertBundle with 2 elements"},
        {"file missing data", document("1", "\"c\"", "3", R"([{"domain":"a","files":[{"name":"f"}]}])"), "missing field `data`"},
        {"secret not a record", document("1", "\"c\"", "3", "[]", R"(["k"])"), "struct SecretEntry"},
        {"secret missing key first", document("1", "\"c\"", "3", "[]", R"([{}])"), "missing field `key`"},
        {"second document", document() + "{}", "trailing characters at line 1 column"},
        {"byte order mark", "\xEF\xBB\xBF" + document(), ""},
        {"not a document", "", ""},
        {"a string", "\"ombri-backup\"", "struct BackupPayload"},
        {"comma before brace", R"({"format":"x",})", ""},
        {"one value more than a payload holds", padded(k_max_payload_values - 10), "more than 1000000 values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = deserialize_backup_payload(c.text);
        ASSERT_FALSE(read.has_value());
        EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
    }
}

TEST(BackupPayload, AcceptsEdgeValues)
{
    auto read = deserialize_backup_payload(document("255", "\"c\"", "9223372036854775807"));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->format_version, 255);
    auto negative = deserialize_backup_payload(document("0", "\"\"", "-1"));
    ASSERT_TRUE(negative.has_value()) << negative.error();
    EXPECT_EQ(negative->db_version, -1);
    EXPECT_EQ(read->db_version, INT64_MAX);
    auto fullest = deserialize_backup_payload(padded(k_max_payload_values - 11));
    EXPECT_TRUE(fullest.has_value()) << fullest.error();
}

}  // namespace
}  // namespace ombri
