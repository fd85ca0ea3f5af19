/*
 * Wraps the SQLite C API. Database owns a connection, Statement owns a prepared statement, and
 * Transaction holds BEGIN IMMEDIATE open until commit() or its destructor rolls back. Every
 * failure comes back as a DbResult carrying SQLite's code and message. The typed column readers
 * refuse a value of another storage type and text that is not valid UTF-8, instead of converting
 * it. Database owns one Durability record, and each Statement holds a pointer to it: a disk
 * failure in step() clears it, the WAL hook sets it again after a commit on "main", and
 * reads_settled() reports its state.
 */
#include "storage/database.hpp"

#include <sqlite3.h>

#include <utility>

#include "common/try.hpp"
#include "common/utf8.hpp"

namespace ombri {

namespace {

// Used only in the text of type errors; SQLITE_NULL falls to the default case.
std::string_view type_name(int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    default:
        return "Null";
    }
}

// A failure on the disk, after which a change may be in the database's log unseen.
bool is_disk_failure(int rc)
{
    // Extended result codes are turned on in open(), so the low byte is taken to get the primary
    // code. For example, SQLITE_IOERR_WRITE reduces to SQLITE_IOERR.
    const int primary = rc & 0xff;
    return primary == SQLITE_IOERR || primary == SQLITE_FULL;
}

// The number of frames in the log from which a commit copies them into the file, as SQLite's own
// hook does (its default), which this hook takes the place of.
constexpr int k_checkpoint_frames = 1000;

}  // namespace

struct Statement::Durability {
    // Starts true because a fresh connection has seen no disk failure.
    bool settled = true;
};

DbError no_rows_error()
{
    // Code 0 marks an error raised by this wrapper rather than by SQLite.
    return DbError{0, "Query returned no rows"};
}

// ---- Statement -------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)),
      m_stmt(std::exchange(other.m_stmt, nullptr)),
      m_durability(std::exchange(other.m_durability, nullptr))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    // The statement this object holds is finalized before the other one is taken over, so it does
    // not leak.
    if (this != &other) {
        if (m_stmt)
            sqlite3_finalize(m_stmt);
        m_db = std::exchange(other.m_db, nullptr);
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_durability = std::exchange(other.m_durability, nullptr);
    }
    return *this;
}

Statement::~Statement()
{
    if (m_stmt)
        sqlite3_finalize(m_stmt);
}

DbError Statement::error_from(int rc) const
{
    // The connection's message describes the latest failure better than the generic text for the
    // code; the generic text is the fallback.
    const char* message = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
    return DbError{rc, message ? message : sqlite3_errstr(rc)};
}

DbResult<void> Statement::bind(int index, std::int64_t value)
{
    const int rc = sqlite3_bind_int64(m_stmt, index, value);
    if (rc != SQLITE_OK)
        return unexpected(error_from(rc));
    return {};
}

DbResult<void> Statement::bind(int index, std::string_view value)
{
    // With SQLITE_TRANSIENT, SQLite copies the bytes, so the view may end as soon as bind returns.
    const int rc = sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        return unexpected(error_from(rc));
    return {};
}

DbResult<void> Statement::bind(int index, const std::optional<std::string>& value)
{
    // An empty optional is bound as SQL NULL.
    return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

DbResult<void> Statement::bind(int index, const std::optional<std::int64_t>& value)
{
    return value ? bind(index, *value) : bind_null(index);
}

DbResult<void> Statement::bind_null(int index)
{
    const int rc = sqlite3_bind_null(m_stmt, index);
    if (rc != SQLITE_OK)
        return unexpected(error_from(rc));
    return {};
}

DbResult<bool> Statement::step()
{
    // Returns true for a row and false once the statement is done; any other code is an error.
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // A write may have reached the log without being seen, so reads are marked unsettled until the
    // WAL hook sees a commit.
    if (m_durability && is_disk_failure(rc))
        m_durability->settled = false;
    return unexpected(error_from(rc));
}

DbResult<std::int64_t> Statement::single_i64()
{
    // Steps only once, so a writing statement such as UPDATE … RETURNING still needs run()
    // afterwards to finish.
    auto row = OMBRI_TRY(step());
    if (!row)
        return unexpected(no_rows_error());
    return column_i64(0);
}

DbResult<std::optional<std::string>> Statement::first_text()
{
    return read_first_row(*this, [](const Statement& row) { return row.column_text(0); });
}

DbResult<void> Statement::run()
{
    // Result rows are discarded. The first error ends the loop and is returned.
    for (;;) {
        auto row = OMBRI_TRY(step());
        if (!row)
            return {};
    }
}

std::optional<int> Statement::column_index(std::string_view name) const
{
    const int count = sqlite3_column_count(m_stmt);
    // This is a linear, case-sensitive search; with duplicate names, the first column wins.
    for (int i = 0; i < count; ++i) {
        const char* column = sqlite3_column_name(m_stmt, i);
        if (column && name == column)
            return i;
    }
    return std::nullopt;
}

DbResult<int> Statement::index_of(std::string_view name) const
{
    if (auto index = column_index(name))
        return *index;
    return unexpected(DbError{0, "Invalid column name: " + std::string(name)});
}

DbError Statement::type_error(int column, std::string_view expected) const
{
    const char* name = sqlite3_column_name(m_stmt, column);
    return DbError{0, "Invalid column type " + std::string(type_name(sqlite3_column_type(m_stmt, column))) +
                          " at index: " + std::to_string(column) + ", name: " + (name ? name : "") +
                          " (expected " + std::string(expected) + ")"};
}

DbResult<std::int64_t> Statement::column_i64(int column) const
{
    // This check is strict: a REAL or a TEXT of digits is refused, not converted.
    if (sqlite3_column_type(m_stmt, column) != SQLITE_INTEGER)
        return unexpected(type_error(column, "Integer"));
    return static_cast<std::int64_t>(sqlite3_column_int64(m_stmt, column));
}

DbResult<std::optional<std::int64_t>> Statement::column_optional_i64(int column) const
{
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL)
        return std::optional<std::int64_t>{};
    auto value = OMBRI_TRY(column_i64(column));
    return std::optional<std::int64_t>(value);
}

DbResult<std::string_view> Statement::column_text_view(int column) const
{
    if (sqlite3_column_type(m_stmt, column) != SQLITE_TEXT)
        return unexpected(type_error(column, "Text"));
    // The view points into SQLite's buffer and is valid only until the next step, reset or
    // finalize. Empty text can give a null pointer, which is read as an empty view.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    const int size = sqlite3_column_bytes(m_stmt, column);
    const std::string_view text = data ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
    if (!utf8::is_valid(text))
        return unexpected(DbError{0, "invalid utf-8 sequence in column " + std::to_string(column)});
    return text;
}

DbResult<std::optional<std::string_view>> Statement::column_optional_text_view(int column) const
{
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL)
        return std::optional<std::string_view>{};
    auto value = OMBRI_TRY(column_text_view(column));
    return std::optional<std::string_view>(value);
}

DbResult<std::string> Statement::column_text(int column) const
{
    auto text = OMBRI_TRY(column_text_view(column));
    return std::string(text);
}

DbResult<std::optional<std::string>> Statement::column_optional_text(int column) const
{
    auto text = OMBRI_TRY(column_optional_text_view(column));
    return text ? std::optional<std::string>(std::string(*text)) : std::optional<std::string>{};
}

DbResult<std::int64_t> Statement::i64(std::string_view name) const
{
    // The name is looked up on every call; a missing name fails with "Invalid column name".
    auto index = OMBRI_TRY(index_of(name));
    return column_i64(index);
}

DbResult<std::optional<std::int64_t>> Statement::optional_i64(std::string_view name) const
{
    auto index = OMBRI_TRY(index_of(name));
    return column_optional_i64(index);
}

DbResult<std::string> Statement::text(std::string_view name) const
{
    auto index = OMBRI_TRY(index_of(name));
    return column_text(index);
}

DbResult<std::optional<std::string>> Statement::optional_text(std::string_view name) const
{
    auto index = OMBRI_TRY(index_of(name));
    return column_optional_text(index);
}

// ---- Database --------------------------------------------------------------------------------

DbResult<Database> Database::open(const std::filesystem::path& path, OpenMode mode)
{
    // NOMUTEX leaves the connection unserialized, so callers must keep one thread on it at a time.
    // URI filenames are accepted.
    int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    flags |= mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // A handle comes back even after most failures; it owns the error text and must be closed.
    Database db(raw);
    if (rc != SQLITE_OK) {
        // With no handle there is no per-connection message, only the generic text for the code.
        if (!raw)
            return unexpected(DbError{rc, sqlite3_errstr(rc)});
        return unexpected(db.last_error(rc));
    }
    // This lets is_disk_failure and callers see extended codes such as SQLITE_IOERR_WRITE.
    sqlite3_extended_result_codes(raw, 1);
    // Defensive mode blocks writes that can corrupt the file. A distrusted schema stops the schema
    // from calling functions that have side effects.
    for (auto [option, value] : {std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}, std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}}) {
        if (const int set = sqlite3_db_config(raw, option, value, nullptr); set != SQLITE_OK)
            return unexpected(db.last_error(set));
    }
    return db;
}

// The Durability record is created even for a null handle, so Statements always get a valid
// pointer.
Database::Database(sqlite3* db) : m_db(db), m_durability(std::make_unique<Statement::Durability>())
{
    if (!m_db)
        return;
    // Called once a commit has reached the disk: what the connection reads is the file's again.
    sqlite3_wal_hook(
        m_db,
        [](void* context, sqlite3* db, const char* name, int frames) -> int {
            // The hook runs for every attached schema, but only "main" settles the flag. The
            // checkpoint's result is ignored, and the hook always returns SQLITE_OK.
            if (std::string_view(name) == "main")
                static_cast<Statement::Durability*>(context)->settled = true;
            if (frames >= k_checkpoint_frames)
                (void)sqlite3_wal_checkpoint(db, name);
            return SQLITE_OK;
        },
        m_durability.get());
}

Database::Database(Database&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)),
      m_durability(std::move(other.m_durability)),
      m_work_limit(std::move(other.m_work_limit))
{
}

// The connection this object holds is closed before it takes over the other one.
Database& Database::operator=(Database&& other) noexcept
{
    if (this != &other) {
        if (m_db)
            sqlite3_close_v2(m_db);
        m_db = std::exchange(other.m_db, nullptr);
        m_work_limit = std::move(other.m_work_limit);
        m_durability = std::move(other.m_durability);
    }
    return *this;
}

namespace {

// How many virtual machine steps lie between two calls of the progress handler.
constexpr int k_steps_per_call = 1000;

}  // namespace

void Database::limit_work(std::uint64_t steps)
{
    // Calling this again replaces both the budget and the handler's context.
    m_work_limit = std::make_unique<WorkLimit>(WorkLimit{steps, false});
    sqlite3_progress_handler(
        m_db, k_steps_per_call,
        [](void* context) -> int {
            auto* limit = static_cast<WorkLimit*>(context);
            // The handler runs every 1000 steps and stops the statement once fewer than 1000
            // remain. With 2500 steps, the calls leave 1500, then 500, and the third call stops
            // the statement, so about 3000 steps run in total.
            if (limit->left < k_steps_per_call) {
                limit->reached = true;
                return 1;
            }
            limit->left -= k_steps_per_call;
            return 0;
        },
        m_work_limit.get());
}

bool Database::work_limit_reached() const
{
    // False when no limit was ever set.
    return m_work_limit && m_work_limit->reached;
}

bool Database::reads_settled() const
{
    // The ! check covers an object whose record was moved away.
    return !m_durability || m_durability->settled;
}

Database::~Database()
{
    if (m_db)
        sqlite3_close_v2(m_db);
}

DbError Database::last_error(int rc) const
{
    const char* message = m_db ? sqlite3_errmsg(m_db) : nullptr;
    return DbError{rc, message ? message : sqlite3_errstr(rc)};
}

DbResult<Statement> Database::prepare(std::string_view sql)
{
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in sql is compiled; any text after it is ignored.
    const int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt)
            sqlite3_finalize(stmt);
        return unexpected(last_error(rc));
    }
    // Text holding only blanks or comments compiles to no statement at all.
    if (!stmt)
        return unexpected(DbError{SQLITE_MISUSE, "empty statement"});
    return Statement(m_db, stmt, m_durability.get());
}

DbResult<void> Database::execute(std::string_view sql)
{
    auto stmt = OMBRI_TRY(prepare(sql));
    return stmt.run();
}

DbResult<void> Database::execute_script(std::string_view script)
{
    const char* rest = script.data();
    const char* end = script.data() + script.size();
    while (rest < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // tail points just past the statement that was compiled, and the loop resumes there. The
        // first failure stops the script, leaving earlier statements already run.
        const int rc = sqlite3_prepare_v2(m_db, rest, static_cast<int>(end - rest), &raw, &tail);
        if (rc != SQLITE_OK) {
            if (raw)
                sqlite3_finalize(raw);
            return unexpected(last_error(rc));
        }
        rest = tail ? tail : end;
        if (!raw)  // only blanks or a comment were left
            continue;
        Statement stmt(m_db, raw, m_durability.get());
        auto ran = stmt.run();
        if (!ran)
            return ran;
    }
    return {};
}

DbResult<void> Database::set_busy_timeout(int milliseconds)
{
    const int rc = sqlite3_busy_timeout(m_db, milliseconds);
    if (rc != SQLITE_OK)
        return unexpected(last_error(rc));
    return {};
}

std::int64_t Database::last_insert_rowid() const
{
    return sqlite3_last_insert_rowid(m_db);
}

std::int64_t Database::changes() const
{
    // This counts only the rows changed by the connection's latest INSERT, UPDATE or DELETE, so it
    // must be read right after that statement.
    return sqlite3_changes64(m_db);
}

// ---- Transaction -----------------------------------------------------------------------------

DbResult<Transaction> Transaction::begin(Database& db)
{
    // IMMEDIATE takes the write lock at once, so a busy database fails here rather than at the
    // first write.
    OMBRI_TRY(db.execute("BEGIN IMMEDIATE"));
    return Transaction(db);
}

Transaction::~Transaction()
{
    if (m_db) {
        // A failed rollback leaves nothing more to do: SQLite has already ended the transaction.
        (void)m_db->execute("ROLLBACK");
    }
}

DbResult<void> Transaction::commit()
{
    auto committed = m_db->execute("COMMIT");
    if (!committed)
        return committed;
    // m_db is cleared only on success; after a failed COMMIT, the destructor still rolls back.
    m_db = nullptr;
    return {};
}

}  // namespace ombri
