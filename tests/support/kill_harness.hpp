// Kills the headless driver in the middle of an operation and looks at what the next start
// makes of the state it left. The operation runs on copies of one prepared state (the whole
// folder that holds the driver's data and configuration), killed with SIGKILL at moments spread
// over the time the operation takes when it is left alone; the driver is started again on the
// copy (its start-up repair runs), ended, and the copy is checked against the prepared state:
// every certificate must be wholly as it was or wholly new.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/driver_process.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {

// The number of killed runs per operation: OMBRI_KILL_RUNS when it is a positive number, else
// `fallback` (kept small for CI; set the variable to run it longer by hand).
int kill_run_count(int fallback = 4);

struct KillOperation {
    std::string name;
    // Sends the operation's lines to a started driver without waiting for their outcome.
    std::function<void(DriverProcess&)> begin;
    // Waits until the operation has ended; used once, on a run that is not killed, to time it.
    std::function<void(DriverProcess&)> wait_end;
};

// Starts a driver on a state folder (the folder that the harness copies).
using DriverStarter = std::function<std::unique_ptr<DriverProcess>(const std::filesystem::path& root)>;
// The faults found in a state folder after the killed run and the restart; `before` is the
// prepared state.
using StateCheck =
    std::function<std::vector<std::string>(const std::filesystem::path& root, const std::filesystem::path& before)>;

class KillHarness {
public:
    // `prepared` is a state folder whose driver has ended; it is not changed.
    KillHarness(std::filesystem::path prepared, DriverStarter start);

    // Times the operation once, then runs it `runs` times, each on a fresh copy, killed after
    // (i + 0.5) / runs of that time (i = 0 .. runs - 1); gives the faults of every run, each
    // prefixed with the operation's name and the moment of the kill.
    std::vector<std::string> run(const KillOperation& operation, int runs, const StateCheck& check);
    // One run killed `delay` after the operation's lines were sent.
    std::vector<std::string> run_once(const KillOperation& operation, std::chrono::microseconds delay,
                                      const StateCheck& check);
    // One run on a driver started by `self_ending` (one that ends itself by SIGKILL at a step of
    // the operation, see OMBRI_DRIVER_KILL_AT): the operation's lines are sent, the input closed,
    // and the run counts only when the driver did not exit normally.
    std::vector<std::string> run_self_ending(const KillOperation& operation, const std::string& label,
                                             const DriverStarter& self_ending, const StateCheck& check);
    // The time the operation takes when it is not killed, measured on a copy.
    std::chrono::microseconds time_operation(const KillOperation& operation);

private:
    std::filesystem::path fresh_copy();
    // Starts the driver again on `root`, ends it and checks what it left.
    std::vector<std::string> restart_and_check(const std::filesystem::path& root, const StateCheck& check);

    std::filesystem::path m_prepared;
    DriverStarter m_start;
    TempDir m_runs;
    int m_next = 0;
};

// Copies a state folder with everything in it (symbolic links as links).
void copy_state(const std::filesystem::path& from, const std::filesystem::path& to);

// The checks of the certificate state in the data folder `data_dir` (ssl_cert.db, certs/)
// against the prepared one `before_data_dir`:
// - no row is left "renewing" and no job-log row "running";
// - each row is either as prepared (the same expiry and the same fullchain.pem, privkey.pem and
//   cert.pfx bytes) or new and whole: the leaf of fullchain.pem ends when the row says, the key
//   of privkey.pem belongs to it, and cert.pfx (when present) opens with the PFX password and
//   holds that leaf with its key;
// - nothing else is left in certs/ (no folder without its row, nothing set aside), and no
//   temporary of a change in a certificate's folder.
std::vector<std::string> certificate_state_faults(const std::filesystem::path& data_dir,
                                                  const std::filesystem::path& before_data_dir);

}  // namespace ombri::test
