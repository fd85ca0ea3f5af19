/*
 * Tests the dispatcher that sends a shell call by name to its registered body, along with the
 * request size and request reading helpers, the answer-once reply, and the runtime pool. Each test
 * builds a CommandRegistry, wraps it in a Dispatcher with the fixture's fake shell and runtime,
 * and may give it state through set_state. It then dispatches calls built by test::make_call,
 * whose replies land in a ReplyLog. Synchronous commands answer before dispatch_command returns.
 * Task commands answer from the pool, so those tests wait on the log, then on runtime idleness,
 * before reading answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "lib/startup_recovery.hpp"
#include "state/app_state.hpp"
#include "storage/settings.hpp"
#include "support/fake_data_protection.hpp"
#include "support/fake_desktop_shell.hpp"
#include "lib/command_bodies.hpp"
#include "lib/dispatcher.hpp"
#include "logs/logger.hpp"
#include "support/recording_autostart.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

using Outcome = platform::CommandReply::Outcome;

// The dispatcher never looks inside the state; a stand-in pointer marks it registered.
std::shared_ptr<AppState> registered_state()
{
    // Every call returns a pointer that shares ownership of this one static int, which lives for
    // the whole program. The aliasing constructor points it at the int as an AppState, so it is
    // non-null but must never be used as a real state.
    static auto owner = std::make_shared<int>(0);
    return std::shared_ptr<AppState>(owner, reinterpret_cast<AppState*>(owner.get()));
}

// Stands for a custom result type whose encoding must come from its own to_json below, not from
// the dispatcher.
struct Probe {
    std::int64_t id;
    std::string name;
};
json::Json to_json(const Probe& p)
{
    // Key order is id then name, so a Probe{3,"p"} dumps as {"id":3,"name":"p"}, the exact text
    // AnswersAreEncodedByKind expects.
    return json::Json{{"id", p.id}, {"name", p.name}};
}

class DispatcherTest : public testing::Test {
protected:
    // Moves the registry into the dispatcher, which shares the fixture's shell and runtime, so
    // answers from task commands come from m_runtime's pool.
    Dispatcher make(CommandRegistry registry) { return Dispatcher(std::move(registry), m_shell, m_runtime); }

    test::FakeDesktopShell m_shell;
    Runtime m_runtime{2};
    // Collects every answer given to a reply made from it, in arrival order.
    test::ReplyLog m_log;
};

TEST_F(DispatcherTest, UnknownAndUnregisteredNamesAreLeftToTheShell)
{
    Dispatcher dispatcher = make(command_bodies(std::make_shared<test::RecordingAutostart>()));
    // A name of the table without a registered body is as unknown as any other name.
    Dispatcher unregistered = make(CommandRegistry{});
    std::vector<platform::CommandCall> calls;
    // Each name is a near miss of a real name (wrong case, a trailing space) or a plain unknown.
    for (const char* name : {"Get_logs", "get_logs ", "nope", "iis_status"}) {
        SCOPED_TRACE(name);
        // A name that find_command knows goes to the empty registry, so a table name without a
        // body must be declined like any other. Every other name goes to the full registry.
        Dispatcher& target = find_command(name) ? unregistered : dispatcher;
        // The calls are kept alive in the vector. A reply dropped unanswered rejects, so
        // destroying them here would put rejections in the log and break the empty-log check
        // below.
        calls.push_back(test::make_call(name, json::Json::object(), m_log));
        // A declined call is not consumed, so its reply can still be inspected after the move.
        EXPECT_FALSE(target.dispatch_command(std::move(calls.back())));
        EXPECT_FALSE(calls.back().reply.answered());
    }
    EXPECT_TRUE(m_log.answers().empty());
    // This is the text the shell answers a declined name with; the name appears verbatim.
    EXPECT_EQ(platform::command_not_found_text("Get_logs"), "Command Get_logs not found");
}

TEST_F(DispatcherTest, GetLogsTakesThreeHundredWhenNoLimitIsGiven)
{
    // 320 lines are logged so that more than the default 300 exist and the default cap is visible.
    for (int i = 0; i < 320; ++i)
        log_info("dispatcher test line {}", i);
    Dispatcher dispatcher = make(command_bodies(std::make_shared<test::RecordingAutostart>()));
    // An empty object and an explicit null limit must both take the default; only the third
    // payload sets a limit.
    const char* payloads[] = {R"({})", R"({"limit":null})", R"({"limit":5})"};
    for (const char* text : payloads)
        EXPECT_TRUE(dispatcher.dispatch_command(test::make_call("get_logs", *json::parse(text), m_log)));
    auto answers = m_log.answers();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].outcome, Outcome::Resolved);
    EXPECT_EQ(answers[0].value.size(), 300u);
    EXPECT_EQ(answers[1].value.size(), 300u);
    ASSERT_EQ(answers[2].value.size(), 5u);
    // The first entry is the newest line (319 of 0..319), so get_logs returns entries newest
    // first.
    EXPECT_EQ(answers[2].value.front()["msg"], "dispatcher test line 319");
}

TEST_F(DispatcherTest, ClearLogsAnswersNullWithAnyPayload)
{
    Dispatcher dispatcher = make(command_bodies(std::make_shared<test::RecordingAutostart>()));
    EXPECT_TRUE(dispatcher.dispatch_command(
        test::make_call("clear_logs", std::vector<std::uint8_t>{0xff}, m_log)));
    auto answers = m_log.answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].outcome, Outcome::Resolved);
    EXPECT_TRUE(answers[0].value.is_null());
}

TEST_F(DispatcherTest, ArgumentErrorRejectsOnceWithoutRunningTheBody)
{
    int runs = 0;
    CommandRegistry registry;
    // iis_deploy_cert runs as a task, so the rejection arrives from a worker, not inside
    // dispatch_command.
    registry.add<CommandId::iis_deploy_cert>([&](const args::IisDeploy&, const CommandContext&) -> Result<std::string> {
        ++runs;
        return std::string("ok");
    });
    Dispatcher dispatcher = make(std::move(registry));
    dispatcher.set_state(registered_state());
    EXPECT_TRUE(dispatcher.dispatch_command(
        test::make_call("iis_deploy_cert", *json::parse(R"({"siteName":5})"), m_log)));
    // It runs as a task: the answer comes from the pool.
    m_log.wait_for(1);
    // wait_for only sees the answer; wait_idle also lets the task finish before runs is read.
    m_runtime.wait_idle();
    auto answers = m_log.answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].outcome, Outcome::Rejected);
    EXPECT_EQ(answers[0].value, "invalid args `certId` for command `iis_deploy_cert`: command iis_deploy_cert missing "
                                "required key certId");
    // The argument error comes before the body, so the body never runs.
    EXPECT_EQ(runs, 0);
}

TEST_F(DispatcherTest, MissingStateRejectsNamingTheCommand)
{
    int runs = 0;
    CommandRegistry registry;
    registry.add<CommandId::get_settings>([&](const args::None&, const CommandContext&) {
        ++runs;
        return json::Json::object();
    });
    // No set_state call, so the dispatcher has no state and must refuse before reading arguments
    // or running the body.
    Dispatcher dispatcher = make(std::move(registry));
    EXPECT_TRUE(dispatcher.dispatch_command(test::make_call("get_settings", json::Json::object(), m_log)));
    // Answers are read without waiting, so this synchronous command's rejection is given inside
    // dispatch_command.
    auto answers = m_log.answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].outcome, Outcome::Rejected);
    std::string text = answers[0].value.get<std::string>();
    EXPECT_NE(text.find("state"), std::string::npos);
    EXPECT_NE(text.find("get_settings"), std::string::npos);
    EXPECT_EQ(runs, 0);
}

TEST_F(DispatcherTest, AnswersAreEncodedByKind)
{
    CommandRegistry registry;
    // Each body returns a different Result type, and each row below shows the JSON its kind is
    // encoded as.
    registry.add<CommandId::get_certificate>([](const args::Id& a, const CommandContext&) -> Result<std::optional<Probe>> {
        if (a.id == 0)
            return std::optional<Probe>{};
        return std::optional<Probe>{Probe{a.id, "p"}};
    });
    registry.add<CommandId::save_provider>(
        [](const args::ProviderConfig& a, const CommandContext&) -> Result<std::int64_t> { return a.cfg.id.value_or(9); });
    registry.add<CommandId::list_certificates>([](const args::None&, const CommandContext&) -> Result<std::vector<Probe>> {
        return std::vector<Probe>{{1, "a"}, {2, "b"}};
    });
    registry.add<CommandId::delete_provider>([](const args::Id&, const CommandContext&) -> Result<std::vector<std::string>> {
        // The error resolves nothing; it rejects with the BackendError's JSON, where
        // with_detail("2") becomes "detail":"2".
        return unexpected(BackendError(ErrorCode::InvalidSetting, "仍有证书使用该 DNS 服务商").with_detail("2"));
    });
    // A Result<void> success resolves with null, as the dismiss_update row expects.
    registry.add<CommandId::dismiss_update>([](const args::Version&, const CommandContext&) -> Result<void> { return {}; });
    registry.add<CommandId::renew_now>(
        [](const args::Id&, const CommandContext&) -> Result<std::string> { return std::string("job-1"); });
    Dispatcher dispatcher = make(std::move(registry));
    dispatcher.set_state(registered_state());

    struct Row {
        const char* command;
        const char* payload;
        Outcome outcome;
        const char* answer;
    } rows[] = {
        {"get_certificate", R"({"id":3})", Outcome::Resolved, R"({"id":3,"name":"p"})"},
        {"get_certificate", R"({"id":0})", Outcome::Resolved, "null"},
        {"save_provider", R"({"cfg":{"kind":"aliyun","label":"x","config":{}}})", Outcome::Resolved, "9"},
        {"list_certificates", "{}", Outcome::Resolved, R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])"},
        {"delete_provider", R"({"id":1})", Outcome::Rejected,
         R"({"code":"ERR_INVALID_SETTING","message":"仍有证书使用该 DNS 服务商","detail":"2"})"},
        {"dismiss_update", R"({"version":"1.0.0"})", Outcome::Resolved, "null"},
        {"renew_now", R"({"id":1})", Outcome::Resolved, R"("job-1")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        // A fresh log per row, so each row counts only its own answer.
        test::ReplyLog log;
        EXPECT_TRUE(dispatcher.dispatch_command(test::make_call(row.command, *json::parse(row.payload), log)));
        // delete_provider answers from its task.
        log.wait_for(1);
        auto answers = log.answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].outcome, row.outcome);
        // Both the decoded value and the raw text must equal the compact dump, so the text sent is
        // exactly that serialization.
        EXPECT_EQ(json::dump(answers[0].value), row.answer);
        EXPECT_EQ(answers[0].text, row.answer);
    }
}

TEST_F(DispatcherTest, AnAnswerWrittenByItsBodyReachesTheShellAsItIs)
{
    // Written by the body the way it chose; the dispatcher neither reads nor rewrites it.
    const std::string written = R"([{"id":1,"name":"a"}, {"id":2,"name":"b"}])";
    CommandRegistry registry;
    registry.add<CommandId::list_certificates>(
        [&](const args::None&, const CommandContext&) -> Result<json::Encoded> { return json::Encoded{written}; });
    registry.add<CommandId::get_logs>([](const args::Limit&, const CommandContext&) -> Result<json::Encoded> {
        // An error from a body returning Encoded is still rejected as the error's JSON, just like
        // other result kinds.
        return unexpected(BackendError::from_db("disk I/O error"));
    });
    Dispatcher dispatcher = make(std::move(registry));
    dispatcher.set_state(registered_state());

    EXPECT_TRUE(dispatcher.dispatch_command(test::make_call("list_certificates", json::Json::object(), m_log)));
    EXPECT_TRUE(dispatcher.dispatch_command(test::make_call("get_logs", *json::parse(R"({"limit":5})"), m_log)));
    auto answers = m_log.answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].outcome, Outcome::Resolved);
    EXPECT_EQ(answers[0].text, written);
    EXPECT_EQ(answers[1].outcome, Outcome::Rejected);
    EXPECT_EQ(answers[1].text, json::dump(BackendError::from_db("disk I/O error").to_json()));
}

TEST(RequestSize, TheLargestBackupFitsAndOneByteMoreOfRequestIsRefused)
{
    // The largest backup the import takes, as the page sends it, with its pass phrase.
    EXPECT_GE(k_max_request_size, k_max_backup_text_size + 4096);
    EXPECT_LT(k_max_request_size, 96u * 1000 * 1000);
    EXPECT_TRUE(platform::check_request_size(0, k_max_request_size).has_value());
    // The limit itself is accepted: the check refuses only sizes strictly greater than it.
    EXPECT_TRUE(platform::check_request_size(k_max_request_size, k_max_request_size).has_value());
    auto refused = platform::check_request_size(k_max_request_size + 1, k_max_request_size);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::Internal);
    EXPECT_EQ(refused.error().message(), "请求内容过大，已拒绝");
    // The refused size, here the limit plus one, appears in the detail text.
    EXPECT_NE(refused.error().detail().value_or("").find(std::to_string(k_max_request_size + 1)), std::string::npos);
}

TEST(RequestSize, TheCallIdIsReadFromTheHeadTheBridgeWrites)
{
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> id;
    };
    // request_id_of reads only the head. The id must be the first key, an integer fitting int64,
    // followed by a comma or a closing brace. The first text is cut off inside data yet still
    // yields 17.
    const Case cases[] = {
        {R"({"id":17,"cmd":"import_backup_package","args":{"data":"AAAA)", 17},
        {R"({"id":-3,"cmd":"x"})", -3},
        {R"({"id":9})", 9},
        {R"({"cmd":"x","id":4})", std::nullopt},
        {R"({"id":"4","cmd":"x"})", std::nullopt},
        {R"({"id":4)", std::nullopt},
        {R"({"id":4.5,"cmd":"x"})", std::nullopt},
        {R"({"id":99999999999999999999,"cmd":"x"})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(platform::request_id_of(c.text), c.id);
    }
}

// A request that cannot be read whole is refused with a reason the bridge answers the call with.
TEST(ReadRequest, OnlyAJsonObjectOfAtMostTheLargestSizeIsRead)
{
    // This is the message for every refusal except an oversize one; the cases differ only in the
    // detail.
    const std::string unreadable = "请求内容无法解析，已拒绝";
    struct Case {
        const char* name;
        std::string text;
        // Empty when the request is read.
        std::string message;
        // A part of the refusal's detail.
        std::string detail_part;
    };
    const Case cases[] = {
        {"a call", R"({"id":3,"cmd":"get_logs","args":{}})", "", ""},
        {"a lone surrogate as the page escapes it", R"({"id":3,"cmd":"x","args":{"v":"\ud800"}})", unreadable,
         "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        {"nesting deeper than the reader takes",
         R"({"id":3,"cmd":"x","args":)" + std::string(600, '[') + std::string(600, ']') + "}", unreadable,
         "nesting deeper than 512 levels"},
        {"a text cut short", R"({"id":3,"cmd":"x","args":{)", unreadable, "line 1"},
        {"a string of a million characters cut short", R"({"id":3,"cmd":"x","args":{"v":")" + std::string(1000000, 'a'),
         unreadable, "syntax error"},
        {"an array", R"([3,"x"])", unreadable, "not a JSON object"},
        {"one byte more than the largest request", std::string(k_max_request_size + 1, ' '), "请求内容过大，已拒绝",
         std::to_string(k_max_request_size + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On success, read_request yields the parsed object itself, so fields index directly.
        auto read = platform::read_request(c.text, k_max_request_size);
        if (c.message.empty()) {
            ASSERT_TRUE(read) << read.error().to_text();
            EXPECT_EQ((*read)["cmd"], "get_logs");
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code(), ErrorCode::Internal);
        EXPECT_EQ(read.error().message(), c.message);
        const std::string detail = read.error().detail().value_or("");
        EXPECT_NE(detail.find(c.detail_part), std::string::npos) << detail;
        // Every refusal detail is capped at 512 characters, however long the input.
        EXPECT_LE(detail.size(), 512u);
    }
}

TEST_F(DispatcherTest, TaskCommandAnswersFromAWorkerAfterDispatchReturned)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ran_on_worker{false};
    CommandRegistry registry;
    registry.add<CommandId::check_update>([&](const args::Force& a, const CommandContext& c) -> Result<json::Json> {
        // The body blocks until release, so the task is provably still running while the next call
        // is dispatched.
        released.wait();
        // Reports whether the body runs on a pool thread, read through the context's runtime.
        ran_on_worker = c.runtime->on_worker_thread();
        return json::Json{{"available", false}, {"forced", a.force}};
    });
    registry.add<CommandId::get_logs>(
        [](const args::Limit&, const CommandContext&) { return std::vector<LogEntry>{}; });
    Dispatcher dispatcher = make(std::move(registry));
    dispatcher.set_state(registered_state());

    test::ReplyLog task_log;
    EXPECT_TRUE(dispatcher.dispatch_command(test::make_call("check_update", *json::parse(R"({"force":true})"), task_log)));
    // While the task waits, a synchronous command is answered.
    EXPECT_TRUE(dispatcher.dispatch_command(test::make_call("get_logs", json::Json::object(), m_log)));
    // get_logs is synchronous and answered at once, even though the only other work is a task that
    // is still blocked.
    EXPECT_EQ(m_log.answers().size(), 1u);
    EXPECT_TRUE(task_log.answers().empty());
    // Lets the blocked body finish, which is what produces the task's single answer.
    release.set_value();
    task_log.wait_for(1);
    m_runtime.wait_idle();
    auto answers = task_log.answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].outcome, Outcome::Resolved);
    EXPECT_EQ(json::dump(answers[0].value), R"({"available":false,"forced":true})");
    EXPECT_TRUE(ran_on_worker);
}

TEST_F(DispatcherTest, TaskCommandRejectsOnceOnArgumentsAndOnMissingState)
{
    CommandRegistry registry;
    registry.add<CommandId::check_update>(
        [](const args::Force&, const CommandContext&) -> Result<json::Json> { return json::Json(nullptr); });
    Dispatcher dispatcher = make(std::move(registry));

    // Without state the task refuses before it reads `force`.
    test::ReplyLog no_state;
    EXPECT_TRUE(dispatcher.dispatch_command(test::make_call("check_update", json::Json::object(), no_state)));
    m_runtime.wait_idle();
    ASSERT_EQ(no_state.answers().size(), 1u);
    EXPECT_NE(no_state.answers()[0].value.get<std::string>().find("state"), std::string::npos);

    // From here the state is set, so only the argument check can refuse.
    dispatcher.set_state(registered_state());
    test::ReplyLog bad_args;
    // The integer 1 is not taken as a boolean; no conversion happens.
    EXPECT_TRUE(dispatcher.dispatch_command(test::make_call("check_update", *json::parse(R"({"force":1})"), bad_args)));
    m_runtime.wait_idle();
    ASSERT_EQ(bad_args.answers().size(), 1u);
    EXPECT_EQ(bad_args.answers()[0].outcome, Outcome::Rejected);
    EXPECT_EQ(bad_args.answers()[0].value,
              "invalid args `force` for command `check_update`: invalid type: integer `1`, expected a boolean");
}

TEST_F(DispatcherTest, ManyConcurrentTaskCallsAreEachAnsweredOnce)
{
    CommandRegistry registry;
    registry.add<CommandId::check_update>(
        [](const args::Force& a, const CommandContext&) -> Result<bool> { return a.force; });
    Dispatcher dispatcher = make(std::move(registry));
    dispatcher.set_state(registered_state());
    constexpr int k_calls = 64;
    for (int i = 0; i < k_calls; ++i)
        dispatcher.dispatch_command(
            test::make_call("check_update", json::Json{{"force", i % 2 == 0}}, m_log));
    m_runtime.wait_idle();
    auto answers = m_log.answers();
    // Exactly 64 answers: none lost or doubled while the pool ran them concurrently.
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(k_calls));
    int trues = 0;
    for (const auto& a : answers)
        trues += a.value.get<bool>() ? 1 : 0;
    EXPECT_EQ(trues, k_calls / 2);
}

// The registered bodies on a real state: which commands answer, and the one body of the
// dispatcher's own.
class RegisteredBodiesTest : public DispatcherTest {
protected:
    void SetUp() override
    {
        // Opens a real state in the temp directory with the fake data protection; ASSERT in SetUp
        // stops the test if that fails.
        auto created = open_app_state(m_dir.path(), "linux", false, std::make_shared<test::FakeDataProtection>());
        ASSERT_TRUE(created);
        m_state = *created;
    }

    // Declared before m_state, so m_state is destroyed first, while the directory it was opened in
    // still exists.
    test::TempDir m_dir;
    std::shared_ptr<AppState> m_state;
};

TEST_F(RegisteredBodiesTest, EveryCommandOfTheTableIsRegistered)
{
    // Every subsystem is built: a row of the table without a body is a command left half added.
    CommandRegistry registry = command_bodies(std::make_shared<test::RecordingAutostart>());
    for (const auto& spec : command_table()) {
        SCOPED_TRACE(std::string(spec.name));
        // Any table row whose id the registry lacks fails here, naming the command through the
        // trace.
        EXPECT_TRUE(registry.has(spec.id));
    }
}

TEST_F(RegisteredBodiesTest, TheImportRunsOnAWorkerAndAnswersFromThere)
{
    Dispatcher dispatcher = make(command_bodies(std::make_shared<test::RecordingAutostart>()));
    dispatcher.set_state(m_state);
    EXPECT_TRUE(dispatcher.dispatch_command(test::make_call(
        "import_backup_package", json::Json{{"password", "correct horse"}, {"data", "not Base64!"}}, m_log)));
    m_log.wait_for(1);
    m_runtime.wait_idle();
    auto answers = m_log.answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].outcome, Outcome::Rejected);
    EXPECT_EQ(answers[0].value["code"], "ERR_BACKUP");
    EXPECT_EQ(answers[0].value["message"], "无法读取备份文件内容");
}

TEST_F(RegisteredBodiesTest, CancelUpdateDownloadSetsTheFlagAndAnswersNull)
{
    Dispatcher dispatcher = make(command_bodies(std::make_shared<test::RecordingAutostart>()));
    dispatcher.set_state(m_state);
    // The flag starts cleared in a freshly opened state.
    EXPECT_FALSE(m_state->update_cancel()->load());
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(dispatcher.dispatch_command(
            test::make_call("cancel_update_download", std::vector<std::uint8_t>{1, 2}, m_log)));
    EXPECT_TRUE(m_state->update_cancel()->load());
    auto answers = m_log.answers();
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
        EXPECT_EQ(answer.outcome, Outcome::Resolved);
        EXPECT_TRUE(answer.value.is_null());
    }
}

TEST_F(RegisteredBodiesTest, SettersChangeTheGivenLoginEntry)
{
    auto autostart = std::make_shared<test::RecordingAutostart>();
    Dispatcher dispatcher = make(command_bodies(autostart));
    dispatcher.set_state(m_state);
    auto settings = to_json(Settings{});
    // Settings that are otherwise default but turn login start off, so set_settings must disable
    // what set_setting just enabled.
    settings["run_at_login"] = false;
    EXPECT_TRUE(dispatcher.dispatch_command(
        test::make_call("set_setting", json::Json{{"key", "run_at_login"}, {"value", "true"}}, m_log)));
    EXPECT_TRUE(dispatcher.dispatch_command(test::make_call("set_settings", json::Json{{"settings", settings}}, m_log)));
    // The autostart double records calls in order: one enable from set_setting, then one disable
    // from set_settings.
    EXPECT_EQ(autostart->calls, (std::vector<std::string>{"enable", "disable"}));
    for (const auto& answer : m_log.answers())
        EXPECT_EQ(answer.outcome, Outcome::Resolved) << json::dump(answer.value);
}

TEST(CommandReply, AnswersOnceAndRejectsWhenDroppedUnanswered)
{
    test::ReplyLog log;
    {
        platform::CommandReply reply = log.reply();
        // Only the first answer counts; the reject(2) and resolve(3) that follow are dropped.
        reply.resolve(1);
        reply.reject(2);
        reply.resolve(3);
    }
    { platform::CommandReply dropped = log.reply(); }
    auto answers = log.answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].outcome, Outcome::Resolved);
    EXPECT_EQ(answers[0].value, 1);
    EXPECT_EQ(answers[1].outcome, Outcome::Rejected);
}

TEST(RuntimeTest, TimersBlockingTasksAndBlockOn)
{
    Runtime runtime(2);
    std::promise<int> from_timer;
    runtime.schedule_after(std::chrono::milliseconds(1), [&] { from_timer.set_value(7); });
    // The returned handle cancels the timer. A second cancel returns false because nothing is
    // pending any more.
    auto cancelled = runtime.schedule_after(std::chrono::hours(1), [] { ADD_FAILURE() << "cancelled timer ran"; });
    EXPECT_TRUE(runtime.cancel_timer(cancelled));
    EXPECT_FALSE(runtime.cancel_timer(cancelled));
    EXPECT_EQ(from_timer.get_future().get(), 7);

    std::atomic<int> blocking_result{0};
    EXPECT_TRUE(runtime.spawn_blocking([&] {
        // A blocking task does not run on a worker thread, but the closure block_on runs from it
        // does: 41 + 1 gives 42.
        EXPECT_FALSE(runtime.on_worker_thread());
        blocking_result = runtime.block_on([&] { return runtime.on_worker_thread() ? 41 : 0; }) + 1;
    }));
    // A pending timer is not work: this returns once the blocking task is done.
    runtime.schedule_after(std::chrono::hours(1), [] {});
    runtime.wait_idle();
    EXPECT_EQ(blocking_result, 42);
}

TEST(RuntimeTest, BlockOnFromAWorkerRunsInline)
{
    Runtime runtime(1);
    std::promise<int> result;
    // With a single worker busy running this task, block_on could only succeed by running the
    // closure on the calling worker.
    runtime.spawn([&] { result.set_value(runtime.block_on([] { return 5; })); });
    EXPECT_EQ(result.get_future().get(), 5);
}

TEST(RuntimeTest, SleepEndsEarlyAtShutdown)
{
    std::promise<bool> slept;
    auto result = slept.get_future();
    {
        Runtime runtime(1);
        // The runtime is destroyed at the end of this scope while the hour-long sleep is running;
        // sleep_for then returns false instead of sleeping out the hour.
        EXPECT_TRUE(runtime.spawn_blocking([&] { slept.set_value(runtime.sleep_for(std::chrono::hours(1))); }));
    }
    EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace ombri
