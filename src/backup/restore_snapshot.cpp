#include "backup/restore_snapshot.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "backup/bundle_names.hpp"
#include "backup/errors.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "storage/migrations.hpp"

namespace ombri {
namespace fs = std::filesystem;

namespace {

DbResult<std::string> read_text(const Statement& row)
{
    return row.column_text(0);
}

// The first N columns of a row, all texts.
template <std::size_t N>
DbResult<std::array<std::string, N>> texts_of(const Statement& row)
{
    std::array<std::string, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        auto text = OMBRI_TRY(row.column_text(static_cast<int>(i)));
        out[i] = std::move(text);
    }
    return out;
}

// The tables a snapshot may hold: the program's own, and SQLite's record of the AUTOINCREMENT
// counters and the planner's statistics.
constexpr std::string_view k_snapshot_tables[] = {"certificates",  "dns_providers", "settings",        "job_logs",
                                                  "notifications", "txt_cleanups",  "kept_orders",     "sqlite_sequence",
                                                  "sqlite_stat1",  "sqlite_stat4"};
// The tables the restore reads.
constexpr std::string_view k_read_tables[] = {"certificates", "dns_providers", "settings"};

// Steps of SQLite's virtual machine per byte of the snapshot that its checks and reads may take:
// reading a plain table takes a few per row, and a row takes more bytes than that.
constexpr std::uint64_t k_work_per_byte = 16;
constexpr std::uint64_t k_base_work = 1'000'000;

BackendError hostile_snapshot(std::string detail)
{
    return backup_error("备份包内的数据库结构异常，无法导入").with_detail(std::move(detail));
}

// What a backup holds (a copy the export made of the program's database) is its tables and their
// indexes alone. A view or a trigger, a virtual table or a column computed on reading is refused
// before any row is read: in a file made to look like a backup it could make the reads run for
// ever or on the restore's statements.
Result<void> check_snapshot_schema(Database& db)
{
    // A view's or a trigger's root page is 0, and so is a virtual table's: none is stored.
    auto objects =
        db.prepare("SELECT type, name, tbl_name, CAST(coalesce(rootpage, 0) AS TEXT) FROM sqlite_schema");
    if (!objects)
        return unexpected(backup_error("无法读取备份包内的数据库").with_detail(objects.error().text()));
    auto listed = read_all_rows(*objects, texts_of<4>);
    if (!listed)
        return unexpected(backup_error("无法读取备份包内的数据库").with_detail(listed.error().text()));
    auto known = [](const std::string& name) {
        return std::find(std::begin(k_snapshot_tables), std::end(k_snapshot_tables), name) != std::end(k_snapshot_tables);
    };
    for (const auto& [type, name, table, root] : *listed) {
        const bool stored = root != "0";
        const bool fits = (type == "table" && name == table && known(name) && stored) ||
                          (type == "index" && known(table) && stored);
        if (!fits)
            return unexpected(hostile_snapshot(fmt::format("{} {}", type, name)));
    }
    for (std::string_view table : k_read_tables) {
        auto computed = db.prepare("SELECT count(*) FROM pragma_table_xinfo(?1) WHERE hidden != 0");
        DbResult<void> bound = computed ? computed->bind(1, table) : DbResult<void>(unexpected(computed.error()));
        DbResult<std::int64_t> count = bound ? computed->single_i64() : DbResult<std::int64_t>(unexpected(bound.error()));
        if (!count)
            return unexpected(hostile_snapshot(count.error().text()));
        if (*count > 0)
            return unexpected(hostile_snapshot(fmt::format("{}：含有计算得出的列", table)));
    }
    return {};
}

// The version and the rows of a snapshot whose structure is checked.
Result<CheckedSnapshot> read_snapshot(Database& db, const fs::path& certs_dir)
{
    OMBRI_TRY(check_snapshot_version(db, "main"));

    auto rows = db.prepare("SELECT domain, directory, expires_at FROM certificates");
    if (!rows)
        return unexpected(BackendError::from_db(rows.error().text()));
    auto texts = read_all_rows(*rows, texts_of<3>);
    if (!texts)
        return unexpected(BackendError::from_db(texts.error().text()));
    CheckedSnapshot checked;
    // The name each folder was reached from: two names written differently that come to one
    // folder would have one certificate's renewal replace the other's files.
    std::map<fs::path, std::string> named;
    for (auto& [domain, directory, expires_at] : *texts) {
        auto dir = OMBRI_TRY(imported_cert_dir(certs_dir, domain, directory));
        if (auto [first, added] = named.emplace(dir, domain); !added && first->second != domain)
            return unexpected(backup_error("备份中有两张证书的域名仅写法不同，无法导入")
                                  .with_detail(fmt::format("{} 与 {} 对应同一证书目录 {}", utf8::to_lossy(first->second),
                                                           utf8::to_lossy(domain), dir.filename().string())));
        checked.rows.push_back({std::move(dir), std::move(expires_at)});
    }
    auto refs = provider_secret_refs(db);
    if (!refs)
        return unexpected(BackendError::from_db(refs.error().text()));
    checked.secret_refs = std::move(*refs);
    return checked;
}

}  // namespace

// The secret names of a database's providers.
DbResult<std::vector<std::string>> provider_secret_refs(Database& db)
{
    auto rows = OMBRI_TRY(db.prepare("SELECT secret_ref FROM dns_providers"));
    return read_all_rows(rows, read_text);
}

Result<void> check_snapshot_version(Database& db, std::string_view schema)
{
    auto version_stmt = db.prepare(fmt::format("PRAGMA {}.user_version", schema));
    auto version = version_stmt ? version_stmt->single_i64() : DbResult<std::int64_t>(unexpected(version_stmt.error()));
    if (!version)
        return unexpected(backup_error("无法识别备份包的数据库版本").with_detail(version.error().text()));
    // The release that numbered its TXT table as a step of its own wrote 4 over today's schema.
    if (*version > k_schema_version && *version != k_txt_table_schema_version)
        return unexpected(backup_error("备份包由更高版本的应用生成，请先升级本应用"));
    if (*version < k_schema_version)
        return unexpected(
            backup_error("无法识别备份包的数据库版本").with_detail(fmt::format("user_version {}", *version)));
    return {};
}

Result<CheckedSnapshot> check_snapshot(const fs::path& import_db, const fs::path& certs_dir)
{
    auto db = Database::open(import_db, OpenMode::ReadOnly);
    if (!db)
        return unexpected(backup_error("无法读取备份包内的数据库").with_detail(db.error().text()));
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(import_db, size_ec);
    db->limit_work(k_base_work + k_work_per_byte * (size_ec ? 0 : static_cast<std::uint64_t>(size)));
    OMBRI_TRY(check_snapshot_schema(*db));
    auto read = read_snapshot(*db, certs_dir);
    if (!read && db->work_limit_reached())
        return unexpected(hostile_snapshot("读取备份包内的数据库超出限度"));
    return read;
}

}  // namespace ombri
