// The files of one certificate on disk, in its folder under `certs` in the data directory: one
// header for the folder's name, what its files hold, the change of its set, what a kill leaves
// of such a change, and the folder's removal.
#pragma once

#include "layer/domain.hpp"

#include "cert/file_formats.hpp"
#include "cert/file_set.hpp"
#include "cert/folder_names.hpp"
#include "cert/folder_recovery.hpp"
#include "cert/folder_removal.hpp"
