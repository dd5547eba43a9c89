#pragma once
// Unpacking of a verified update archive (gzip-compressed tar) with
// libarchive. Entries with an absolute name, a ".." component, a link that
// points outside the folder, or a device, pipe or socket are refused, and
// nothing is written through a symbolic link.
#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace update {

// Unpacks `archive` into the existing, empty folder `into`. On failure `into`
// may hold part of the archive; the caller removes it.
support::Result<void> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& into);

// An entry name that stays inside the unpack folder: relative, without "..".
// Returns it without leading "./" pieces; empty for the folder itself.
support::Result<std::string> safe_entry_name(std::string_view name);

// Whether a symbolic link named `entry` (a safe name) with `target` resolves
// inside the unpack folder: a relative target whose ".." pieces all come first
// and do not climb above the folder.
bool link_stays_inside(std::string_view entry, std::string_view target);

}  // namespace update
