// A job tied to an application state the way the issue command ties it, for the tests that run
// the flow or the runner without the command: its own id, its flags unset, the state's maps.
#pragma once

#include <memory>
#include <utility>

#include "acme/flow.hpp"
#include "acme/issue_job.hpp"
#include "acme/kept_order.hpp"
#include "common/uuid.hpp"
#include "state/app_state.hpp"

namespace ombri::test {

inline IssueJob job_on_state(AppState& state, IssueRequest request)
{
    IssueJob job;
    job.request = std::move(request);
    job.job_id = uuid_v4();
    job.db = state.db();
    job.secrets = state.secrets();
    job.jobs = state.jobs();
    job.cancel_flag = std::make_shared<Flag>(false);
    job.confirm_flag = std::make_shared<Flag>(false);
    job.cancel_flags = state.cancel_flags();
    job.confirm_flags = state.confirm_flags();
    job.certs_dir = state.certs_dir();
    return job;
}

// The flow of `job`, whose certificate counts as stored once it comes: the order it was kept
// under is forgotten, as the runner forgets it, so that the next job for the names makes its own.
inline Result<IssuedCertificate> run_flow_as_stored(IssueJob& job, const FlowOptions& options)
{
    auto issued = run_issue_flow_with(job, options);
    if (issued && issued->kept)
        forget_kept_order(job, *issued->kept, "the test took its certificate");
    return issued;
}

}  // namespace ombri::test
