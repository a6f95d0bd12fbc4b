#pragma once
// The folder that holds the files of persistent server shared objects. Object names come from
// the network, so a name becomes a file name only when it is one plain path component; files
// are opened relative to the folder without following symbolic links, and replaced whole
// (temporary file, flush, rename), so a failed save leaves the previous file intact.

#include <cstdint>
#include <string>
#include <vector>

namespace NsKelCalvane {

class PersistenceFolder {
public:
    // An absolute folder ("\\" separators are accepted). Empty disables persistence; a relative
    // path does too, with a log line.
    explicit PersistenceFolder(const std::string& folder);

    bool enabled() const { return !m_folder.empty(); }
    const std::string& path() const { return m_folder; }

    // Whether `name` may name a file here: not empty, no NUL, "/" or "\\", not "." or "..".
    static bool isSafeName(const std::string& name);
    // The file of the object `name` (name + ".fso").
    static std::string fileNameOf(const std::string& name);

    // Reads the file `fileName`. False when it does not exist; false with a log line when it
    // cannot be read, is not a regular file or is larger than the largest image.
    bool load(const std::string& fileName, std::vector<unsigned char>& image) const;
    // Replaces the file `fileName` with `image` (creating the folder when needed). False, with
    // a log line, on any failure, an image larger than load accepts included; the old file is
    // then unchanged.
    bool save(const std::string& fileName, const std::vector<unsigned char>& image) const;

    static constexpr uint64_t kLargestImage = 64ull << 20;

private:
    std::string m_folder;
};

} // namespace NsKelCalvane
