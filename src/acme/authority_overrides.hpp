// The test installation's stand-in for the certificate authority, which the environment names:
// OMBRI_ACME_DIRECTORY_URL replaces both built-in directories, OMBRI_ACME_CA_FILE adds the roots
// of its HTTPS, and OMBRI_ACME_CA_ONLY=1 makes them the only ones. Read at each use, so that a
// test can set them around its jobs; the ACME client itself takes them only as parameters.
#pragma once

#include "layer/domain.hpp"

#include "quillet/dir.hpp"
#include "quillet/req.hpp"

namespace ombri {

// `choice` with OMBRI_ACME_DIRECTORY_URL (when set and not empty) in place of a built-in
// directory; a choice of a URL of its own is kept.
quillet::DirectoryChoice with_directory_override(quillet::DirectoryChoice choice);
// The roots that the authority's HTTPS is checked against.
quillet::Trust authority_trust();

}  // namespace ombri
