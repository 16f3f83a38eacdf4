/*
 * Records what a run's output was made from as an ordered list of named entries (option values and
 * file identities), writes that list as JSON, reads it back and compares two lists to say what
 * changed. The PixelOptions and MosaicOptions tables turn each option into recorded text through a
 * lambda. Files are identified by size, modification time and an FNV-1a hash of the whole file, or
 * of samples when the file is large. Manifest keeps its entries in a map plus an insertion-order
 * vector, so ToJson, ChangesSince and Fingerprint all walk entries in the order in which Set first
 * saw them. Read accepts only the one-entry-a-line layout that ToJson writes.
 */
#include "manifest.h"

#include "steps.h"
#include "summary.h"

#include <cpl_error.h>
#include <gdal_priv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace ortho {

namespace {

std::string Number(double value) {
    char text[32];
    // Seventeen significant digits give back the same double when read, so a recorded value
    // changes only when the number does; 0.1 prints as 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The same file however the command line names it.
std::string AbsolutePath(const std::string& path) {
    std::error_code ec;
    // lexically_normal drops "." and ".." parts without touching the file system, so "a/./b/../c"
    // becomes "a/c".
    return fs::absolute(path, ec).lexically_normal().string();
}

// A file option's value: the file however the command line names it; empty when not given.
std::string FilePath(const std::string& file) {
    return file.empty() ? std::string() : AbsolutePath(file);
}

std::string Joined(const std::vector<float>& values) {
    std::string text;
    for (const float v : values)
        text += (text.empty() ? "" : ",") + Number(v);
    return text;
}

// The 64-bit FNV-1a offset basis and prime.
constexpr std::uint64_t kFnvOffset = 1469598103934665603ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

std::string Hex(std::uint64_t hash) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

// FNV-1a taken eight bytes at a time, for speed on large files.
void HashWords(std::uint64_t& hash, const char* data, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        hash = (hash ^ word) * kFnvPrime;
    }
    for (; i < size; ++i)
        hash = (hash ^ static_cast<unsigned char>(data[i])) * kFnvPrime;
}

std::string UtcTime(const fs::file_time_type& time) {
    // The file clock's epoch is not the system clock's before C++20: shift through "now".
    const auto system = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        time - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
    const std::time_t seconds = std::chrono::system_clock::to_time_t(system);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[32];
    // Seconds are truncated, and the time is written as year-month-dayThour:minute:secondZ in UTC.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// A file of up to 1 MiB is hashed whole. A larger one is hashed from 16 blocks of 64 KiB, which
// reads at most 1 MiB in either case.
constexpr std::uint64_t kWholeFileLimit = 1u << 20;
constexpr std::uint64_t kSampleBlock = 64u << 10;
constexpr std::uint64_t kSampleBlocks = 16;

// The --co options the orthos (or the mosaic) are made with: an option only the other's driver
// takes changes nothing here.
std::string CreationOptions(const Options& o, bool mosaic) {
    std::string text;
    for (const std::string& option : TakenCreationOptions(o, mosaic))
        text += (text.empty() ? "" : " ") + option;
    return text;
}

// A recorded value as a reason shows it: "(none)" for an option not given.
std::string Shown(const std::string& value) {
    return value.empty() ? "(none)" : value;
}

}  // namespace

const std::vector<PixelOption>& PixelOptions() {
    static const std::vector<PixelOption> options = {
        {"surface model", true,
         [](const Options& o) {
             // With --dem empty, the path is the --tin file's and is labelled "--tin "; otherwise
             // it is labelled "--dem ".
             return (o.dem.empty() ? "--tin " : "--dem ") + AbsolutePath(o.dem + o.tin);
         }},
        {"--elevref", true, [](const Options& o) { return o.elevref; }},
        {"--elfactor", true, [](const Options& o) { return Joined(o.elfactor); }},
        {"--elunits", true, [](const Options& o) { return o.elunits; }},
        {"--srs", true, [](const Options& o) { return o.srs; }},
        {"--pixel-size", true, [](const Options& o) { return Number(o.pixelSize); }},
        {"--tr", true,
         [](const Options& o) {
             // A resolution is recorded only when xRes is positive; 0.5 and 0.5 give "0.5 0.5".
             return o.xRes > 0.0 ? Number(o.xRes) + " " + Number(o.yRes) : std::string();
         }},
        {"--te", true,
         [](const Options& o) {
             if (!o.hasExtent)
                 return std::string();
             std::string text;
             for (const double v : o.extent)
                 text += (text.empty() ? "" : " ") + Number(v);
             return o.extentSrs.empty() ? text : text + " --te-srs " + o.extentSrs;
         }},
        {"--cameras", true,
         [](const Options& o) {
             return o.camerasSrs.empty() ? o.cameras : o.cameras + " --cameras-srs " + o.camerasSrs;
         }},
        {"--resample", false, [](const Options& o) { return o.resample; }},
        {"--of", false, [](const Options& o) { return o.format; }},
        {"--co", false, [](const Options& o) { return CreationOptions(o, false); }},
    };
    return options;
}

const std::vector<PixelOption>& MosaicOptions() {
    static const std::vector<PixelOption> options = {
        {"--cutline", false, [](const Options& o) { return FilePath(o.cutline); }},
        {"--seamlines", false, [](const Options& o) { return FilePath(o.seamlines); }},
        {"--seams", false, [](const Options& o) { return o.seams; }},
        {"--dtm", false, [](const Options& o) { return FilePath(o.dtm); }},
        {"--blend-width", false, [](const Options& o) { return std::to_string(BlendWidth(o)); }},
        {"--blend", false, [](const Options& o) { return o.blend; }},
        {"--balance", false, [](const Options& o) { return o.balance; }},
        {"--co", false, [](const Options& o) { return CreationOptions(o, true); }},
    };
    return options;
}

// Holds a whole-file hash, e.g. "2048 bytes, hash <16 hex digits>". For sampled files the
// modification time joins the compared value, since the samples can miss an edit between them.
std::string FileIdentity::Compared() const {
    return std::to_string(size) + " bytes, hash " + hash +
           (sampled ? " of samples, modified " + modified : std::string());
}

FileIdentity IdentifyFile(const std::string& path) {
    FileIdentity identity;
    // Stays "absent", with size left unset, when the size cannot be read or the file cannot be
    // opened.
    identity.hash = "absent";
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec)
        return identity;
    const auto modified = fs::last_write_time(path, ec);
    if (!ec)
        identity.modified = UtcTime(modified);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return identity;
    identity.size = size;
    identity.sampled = size > kWholeFileLimit;
    std::uint64_t hash = kFnvOffset;
    std::vector<char> buffer(1u << 20);
    if (!identity.sampled) {
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            // The buffer is a multiple of 8, so words start at the same file offsets on every run;
            // gcount covers the short final read.
            HashWords(hash, buffer.data(), static_cast<std::size_t>(in.gcount()));
        }
    } else {
        // Offsets are spread from 0 to last. For a 10 MiB file, last is 10420224, the step is
        // 694681, and block 15 starts at 10420215. Since size exceeds 1 MiB, last cannot
        // underflow.
        const std::uint64_t last = size - kSampleBlock;
        for (std::uint64_t block = 0; block < kSampleBlocks; ++block) {
            in.seekg(static_cast<std::streamoff>(last / (kSampleBlocks - 1) * block));
            in.read(buffer.data(), static_cast<std::streamsize>(kSampleBlock));
            HashWords(hash, buffer.data(), static_cast<std::size_t>(in.gcount()));
        }
    }
    // Only an I/O error sets bad(); the eof and fail states left by the final read are expected.
    identity.hash = in.bad() ? "unreadable" : Hex(hash);
    return identity;
}

std::vector<std::string> DatasetFiles(const std::string& path) {
    std::vector<std::string> files;
    std::error_code ec;
    // A directory stands for its regular files at the top level only, sorted so that their order
    // does not depend on the file system.
    if (fs::is_directory(path, ec)) {
        for (const auto& entry : fs::directory_iterator(path, ec)) {
            if (entry.is_regular_file(ec))
                files.push_back(AbsolutePath(entry.path().string()));
        }
        std::sort(files.begin(), files.end());
        return files;
    }
    {
        kestrel::gdalsupport::EnsureRegistered();
        kestrel::gdalsupport::ErrorCapture quiet;
        // The dataset is opened only to list the files it consists of. Open errors are captured,
        // and a path GDAL cannot open leaves the list empty.
        GDALDatasetH dataset =
            GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr,
                       nullptr, nullptr);
        if (dataset != nullptr) {
            char** list = GDALGetFileList(dataset);
            for (char** name = list; name != nullptr && *name != nullptr; ++name)
                files.push_back(AbsolutePath(*name));
            CSLDestroy(list);
            GDALClose(dataset);
        }
    }
    const std::string self = AbsolutePath(path);
    // The path itself is put first when GDAL did not list it, so the result is never empty.
    if (std::find(files.begin(), files.end(), self) == files.end())
        files.insert(files.begin(), self);
    return files;
}

void Manifest::Set(const std::string& what, const std::string& value, const std::string& note,
                   bool showValue) {
    // The first Set of a name fixes its place; a later Set replaces the value but keeps that
    // place.
    if (entries_.find(what) == entries_.end())
        order_.push_back(what);
    entries_[what] = {value, note, showValue};
}

void Manifest::SetFile(const std::string& role, const std::string& path,
                       const FileIdentity& identity) {
    // For a whole-hashed file the modification time goes only into the note, which comparisons
    // ignore, so touching a file without changing it is not a change.
    Set(role + " " + path, identity.Compared(),
        identity.sampled || identity.modified.empty() ? "" : "modified " + identity.modified);
}

std::string Manifest::Note(const std::string& what) const {
    const auto entry = entries_.find(what);
    return entry == entries_.end() ? std::string() : entry->second.note;
}

std::string Manifest::ToJson(const std::string& output) const {
    std::string text = "{\n  \"output\": " + JsonString(output) + ",\n  \"made from\": [";
    for (std::size_t i = 0; i < order_.size(); ++i) {
        const Entry& entry = entries_.at(order_[i]);
        // Each entry goes on a line of its own, which Read depends on.
        text += std::string(i ? ",\n" : "\n") + "    {\"what\": " + JsonString(order_[i]) +
                ", \"value\": " + JsonString(entry.value) + ", \"note\": " +
                JsonString(entry.note) + "}";
    }
    return text + "\n  ]\n}\n";
}

bool Manifest::Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    bool header = false;
    // Cleared before parsing, so a failed read leaves a partial or empty manifest.
    order_.clear();
    entries_.clear();
    // One entry a line, as ToJson writes them: the strings of "what", "value" and "note".
    while (std::getline(in, line)) {
        if (line.find("\"made from\": [") != std::string::npos)
            header = true;
        if (!header || line.find("{\"what\": ") == std::string::npos)
            continue;
        std::vector<std::string> strings;
        // Every quoted string on the line is collected, keys and values alike, so a well-formed
        // entry yields six: "what", its value, "value", its value, "note", its value.
        for (std::size_t at = line.find('"'); at != std::string::npos; at = line.find('"', at)) {
            std::string value;
            ++at;
            if (!ReadJsonString(line, at, value))
                return false;
            strings.push_back(value);
        }
        if (strings.size() != 6 || strings[0] != "what" || strings[2] != "value" ||
            strings[4] != "note")
            return false;
        Set(strings[1], strings[3], strings[5]);
    }
    // A file without the "made from" line fails; one with the line but no entries succeeds empty.
    return header;
}

std::vector<std::string> Manifest::ChangesSince(const Manifest& earlier) const {
    std::vector<std::string> changes;
    // Current entries are checked first, in their order, then removed ones in the earlier order.
    // Only values are compared; notes are ignored.
    for (const std::string& what : order_) {
        const auto before = earlier.entries_.find(what);
        const Entry& now = entries_.at(what);
        if (before == earlier.entries_.end())
            changes.push_back(what + " is new");
        else if (before->second.value != now.value)
            changes.push_back(
                what + " changed" +
                (now.shown ? ": " + Shown(before->second.value) + " -> " + Shown(now.value) : ""));
    }
    for (const std::string& what : earlier.order_) {
        if (entries_.find(what) == entries_.end())
            changes.push_back(what + " is no longer used");
    }
    return changes;
}

// Names and values in entry order feed the hash; notes do not, so they never change the
// fingerprint.
std::string Manifest::Fingerprint() const {
    std::string text;
    for (const std::string& what : order_)
        text += what + '\n' + entries_.at(what).value + '\n';
    return ortho::Fingerprint(text);
}

std::string Reason(const std::vector<std::string>& changes) {
    constexpr std::size_t kShown = 3;
    std::string text;
    // With five changes, the first three are joined by "; " and then "; and 2 more" follows.
    for (std::size_t i = 0; i < changes.size() && i < kShown; ++i)
        text += (i ? "; " : "") + changes[i];
    if (changes.size() > kShown)
        text += "; and " + std::to_string(changes.size() - kShown) + " more";
    return text;
}

std::string Fingerprint(const std::string& text) {
    std::uint64_t hash = kFnvOffset;
    // This is plain byte-wise FNV-1a, so it differs from HashWords on the same bytes.
    for (const char c : text)
        hash = (hash ^ static_cast<unsigned char>(c)) * kFnvPrime;
    return Hex(hash);
}

}  // namespace ortho
