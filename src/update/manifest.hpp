#pragma once
// The signed update manifest the product web site serves: which version is
// out, its notes, and per platform the archive's address and signature.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace update {

// What a check found: everything the installation needs later.
struct UpdateRecord {
  std::string version;  // leading "v"s removed
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as given
  std::string target;                   // the platform entry used ("" for the top-level form)
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

// The platform entries this build takes, best first: the entry for an
// installed application folder, then the plain one
// ({"linux-x86_64-app", "linux-x86_64"} on this machine).
std::vector<std::string> platform_targets();

// Reads a manifest and selects the first of `targets` that `platforms` has.
// Without `platforms`, the top-level `url` and `signature` serve every
// platform.
support::Result<UpdateRecord> parse_manifest(std::string_view text, std::span<const std::string> targets);

// MAJOR.MINOR.PATCH with optional "-pre.release" and "+build" parts.
bool is_semantic_version(std::string_view text);

// An RFC 3339 date-time such as "2024-05-01T12:00:00Z" or with "+02:00".
bool is_rfc3339(std::string_view text);

}  // namespace update
