// The one SQLite connection of the program, with statements that finalize and transactions that
// roll back unless committed. SQLite's own header stays in database.cpp.
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/try.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ombri {

// A database error: SQLite's result code and its own message. Errors that the wrapper finds
// itself (no row where one was required, a value of the wrong type) carry code 0.
struct DbError {
    int code = 0;
    std::string message;

    const std::string& text() const { return message; }
};

template <class T>
using DbResult = Expected<T, DbError>;

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in the statement text (?1, ?2, ...).
    DbResult<void> bind(int index, std::int64_t value);
    DbResult<void> bind(int index, std::string_view value);
    DbResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    DbResult<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    DbResult<void> bind(int index, const std::optional<std::string>& value);
    DbResult<void> bind(int index, const std::optional<std::int64_t>& value);
    DbResult<void> bind_null(int index);

    // True while a result row is ready, false once the statement has run to its end.
    DbResult<bool> step();
    // Steps to the end, for statements without results.
    DbResult<void> run();
    // Steps to the one row the statement must yield and reads its first column; no row at all is
    // no_rows_error().
    DbResult<std::int64_t> single_i64();
    // Steps to the first row and reads its first column as text; no row is an empty optional.
    DbResult<std::optional<std::string>> first_text();

    // Columns of the current row, by the position given by column_index. The readers refuse a
    // value of another type: a NULL or a number where text is required, text where a number is.
    std::optional<int> column_index(std::string_view name) const;
    DbResult<std::int64_t> column_i64(int column) const;
    DbResult<std::optional<std::int64_t>> column_optional_i64(int column) const;
    DbResult<std::string> column_text(int column) const;
    DbResult<std::optional<std::string>> column_optional_text(int column) const;
    // The same texts where SQLite holds them, valid until the next step: a long list read row by
    // row need not copy each text first.
    DbResult<std::string_view> column_text_view(int column) const;
    DbResult<std::optional<std::string_view>> column_optional_text_view(int column) const;

    // The same readers by column name.
    DbResult<std::int64_t> i64(std::string_view name) const;
    DbResult<std::optional<std::int64_t>> optional_i64(std::string_view name) const;
    DbResult<std::string> text(std::string_view name) const;
    DbResult<std::optional<std::string>> optional_text(std::string_view name) const;

private:
    friend class Database;
    struct Durability;
    Statement(sqlite3* db, sqlite3_stmt* stmt, Durability* durability)
        : m_db(db), m_stmt(stmt), m_durability(durability)
    {
    }
    DbError error_from(int rc) const;
    DbResult<int> index_of(std::string_view name) const;
    DbError type_error(int column, std::string_view expected) const;

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    Durability* m_durability = nullptr;
};

enum class OpenMode { ReadWriteCreate, ReadOnly };

class Database {
public:
    // Opens without SQLite's per-connection mutex: the caller's lock is the only guard, so no
    // two threads may use one connection at the same time. URI file names are allowed.
    // No connection runs what a file's schema brings beyond plain tables: views, triggers and
    // schema expressions may call only harmless functions, and ordinary statements cannot
    // corrupt the file (SQLite's defensive mode). A backup's snapshot is attached to the
    // program's own connection.
    static DbResult<Database> open(const std::filesystem::path& path, OpenMode mode = OpenMode::ReadWriteCreate);

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    DbResult<Statement> prepare(std::string_view sql);
    // Runs one statement without parameters, stepping through any rows it yields.
    DbResult<void> execute(std::string_view sql);
    // Runs a script of statements one after the other; the first failure ends it.
    DbResult<void> execute_script(std::string_view script);
    DbResult<void> set_busy_timeout(int milliseconds);

    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;

    // From now on every statement of the connection is interrupted (SQLITE_INTERRUPT) once all
    // of them together have run about `steps` steps of SQLite's virtual machine: the bound of
    // the work on a file that may have been made to make a query run for ever.
    void limit_work(std::uint64_t steps);
    // True once a statement was interrupted by that bound.
    bool work_limit_reached() const;

    // Whether what the connection reads is what the file holds for good. A statement that failed
    // on the disk (an I/O error, a full disk: a sync of the database's log that did not succeed)
    // may have left its change in the log, where the next open finds it although this connection
    // reads the file without it. That holds until a later commit reaches the disk, which takes
    // the place of whatever the failed one left in the log (or the file is opened again).
    bool reads_settled() const;

private:
    struct WorkLimit {
        std::uint64_t left = 0;
        bool reached = false;
    };
    explicit Database(sqlite3* db);
    DbError last_error(int rc) const;

    sqlite3* m_db = nullptr;
    // Where the failures on the disk and the commits that reached it are noted; kept apart so that
    // it stays put when the connection is moved.
    std::unique_ptr<Statement::Durability> m_durability;
    // Where SQLite's progress handler counts; kept apart so that it stays put when the
    // connection is moved.
    std::unique_ptr<WorkLimit> m_work_limit;
};

// Rolls back on destruction unless commit() succeeded.
class Transaction {
public:
    // BEGIN IMMEDIATE: the write lock is taken at once, so the commit cannot meet a busy writer.
    static DbResult<Transaction> begin(Database& db);

    Transaction(Transaction&& other) noexcept : m_db(other.m_db) { other.m_db = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    DbResult<void> commit();

private:
    explicit Transaction(Database& db) : m_db(&db) {}
    Database* m_db;
};

DbError no_rows_error();

// What a row reader gives for one row: `read` is called with the statement on its current row and
// returns a DbResult of the row's value.
template <class Read>
using RowValue = typename std::invoke_result_t<Read&, const Statement&>::value_type;

// Steps to the first row and reads it; no row is an empty optional. A failed step or a row that
// cannot be read fails the query.
template <class Read>
DbResult<std::optional<RowValue<Read>>> read_first_row(Statement& stmt, Read read)
{
    auto row = OMBRI_TRY(stmt.step());
    if (!row)
        return std::optional<RowValue<Read>>{};
    auto value = OMBRI_TRY(read(std::as_const(stmt)));
    return std::optional<RowValue<Read>>(std::move(value));
}

// Reads every row to the end; the first failed step or unreadable row fails the whole query.
// `expected_rows` only reserves room: a long list then never moves its rows to a larger block.
template <class Read>
DbResult<std::vector<RowValue<Read>>> read_all_rows(Statement& stmt, Read read, std::size_t expected_rows = 0)
{
    std::vector<RowValue<Read>> values;
    values.reserve(expected_rows);
    for (;;) {
        auto row = OMBRI_TRY(stmt.step());
        if (!row)
            return values;
        auto value = OMBRI_TRY(read(std::as_const(stmt)));
        values.push_back(std::move(value));
    }
}

// The same, but a row that cannot be read stops none of the others: it is given to
// `left_out` (with the statement still on it, and the reader's error) and the rest go on. Only a
// failed step fails the query.
template <class Read, class LeftOut>
DbResult<std::vector<RowValue<Read>>> read_rows_apart(Statement& stmt, Read read, LeftOut left_out,
                                                      std::size_t expected_rows = 0)
{
    std::vector<RowValue<Read>> values;
    values.reserve(expected_rows);
    for (;;) {
        auto row = OMBRI_TRY(stmt.step());
        if (!row)
            return values;
        auto value = read(std::as_const(stmt));
        if (value)
            values.push_back(std::move(*value));
        else
            left_out(std::as_const(stmt), std::move(value).error());
    }
}

}  // namespace ombri
