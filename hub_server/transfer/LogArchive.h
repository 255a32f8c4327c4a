#pragma once

#include <filesystem>
#include <string>

namespace ulmo {

// Writes the folder's whole tree into a ZIP archive at `destination`: the folder's own name is the
// root of every entry path, entries are stored uncompressed. The archive is written under a
// temporary name beside the destination and renamed into place, so an existing archive is replaced
// whole and a failed run leaves no partial one. Each file is read once when it is added, so a log
// file that grows meanwhile (the hub's own log does) is taken as it was. False, with the reason, on
// failure.
bool ArchiveFolder(const std::filesystem::path& source, const std::filesystem::path& destination, std::string& error);

}  // namespace ulmo
