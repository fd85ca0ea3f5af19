/*
 * Writes one check result as a JSON object, with ok derived from the outcome.
 */
#include "notify/renewal_result.hpp"

namespace ombri {

json::Json to_json(const RenewalResult& result)
{
    json::Json out = json::Json::object();
    out["cert_id"] = result.cert_id;
    out["domain"] = result.domain;
    out["ok"] = result.ok();
    out["message"] = result.message;
    return out;
}

}  // namespace ombri
