/*
 * Writes a raster through GDAL, either updating an existing file in place or building a new one
 * under a temporary name and moving it over the final name on Close. A BasicWriter first collects
 * the size, data type, channels, georeferencing, no-data values and metadata. The first Create,
 * WriteWindow, ReadWindow or Close makes the file, and from then on the description setters throw.
 * Window reads and writes share one mutex, and an optional internal mask is filled from no-data
 * values as each window is written. Close flushes the file, converts it with CreateCopy for
 * formats that lack Create, checks that the georeferencing survived, and hands the files to
 * PublishDataset, which puts any older files back if the move fails.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <type_traits>

#include <cpl_string.h>
#include <cpl_vsi.h>

#include <kestrel/exception.h>
#include <kestrel/formats.h>
#include <kestrel/rasterio.h>

#include <kestrel/gdalsupport.h>
#include "channelinfo.h"
#include "gdaldataset.h"
#include "tiling.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace kestrel {
namespace datasources {

namespace {

// One SetMetadataItem call, kept until creation, when ApplyDescription passes it to GDAL with its
// domain.
struct MetadataItem {
    std::string name;
    std::string value;
    std::string domain;
};

// dir + stem + ext always gives back the path that Split took apart.
struct PathParts {
    std::string dir;   // with its trailing separator, or empty
    std::string stem;  // base name without the extension
    std::string ext;   // with its dot, or empty
};

// Either slash counts as a separator and the last dot of the base name starts the extension:
// "out/a.b.tif" gives "out/", "a.b" and ".tif". A base name whose only dot is its first character,
// such as ".hidden", stays whole as the stem.
PathParts Split(const std::string& path) {
    PathParts parts;
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    parts.dir = path.substr(0, start);
    const std::string base = path.substr(start);
    const std::size_t dot = base.find_last_of('.');
    if (dot == std::string::npos || dot == 0) {
        parts.stem = base;
    } else {
        parts.stem = base.substr(0, dot);
        parts.ext = base.substr(dot);
    }
    return parts;
}

// Eight characters drawn from lowercase letters and digits. They make the temporary names
// (".tmp-") and set-aside names (".old-") unlikely to collide with another writer's files in the
// same directory.
std::string RandomTag() {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::string tag;
    for (int i = 0; i < 8; ++i)
        tag += digits[device() % 36];
    return tag;
}

bool Exists(const std::string& path) {
    VSIStatBufL stat;
    // Any path that stats counts, directories included, which is why callers that need a file also
    // check IsDirectory.
    return VSIStatL(path.c_str(), &stat) == 0;
}

// Every file of the directory whose name begins with prefix.
std::vector<std::string> FilesWithPrefix(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    // An empty directory part, which Split gives for a bare file name, lists the current
    // directory.
    char** list = VSIReadDir(dir.empty() ? "." : dir.c_str());
    // VSIReadDir can return null, for example for a directory that cannot be read, and then no
    // names are returned.
    for (char** entry = list; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string name = *entry;
        // A plain prefix test, so "a" matches "a.tif", "a.tif.aux.xml" and "ab.tif" alike.
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    CSLDestroy(list);
    return names;
}

// Moves a file over another, replacing it in one step where the system allows.
bool ReplaceFile(const std::string& from, const std::string& to) {
#if defined(_WIN32)
    // MOVEFILE_REPLACE_EXISTING lets the move overwrite the old file, and MOVEFILE_WRITE_THROUGH
    // returns only once the move is on disk.
    return MoveFileExA(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    // For local files this is rename(), which replaces an existing target in one step on POSIX
    // systems.
    return VSIRename(from.c_str(), to.c_str()) == 0;
#endif
}

// Only COG and GTiff get defaults. Any other format starts empty, so the driver's own defaults
// apply unless the caller's option text says otherwise.
CPLStringList DefaultCreationOptions(const std::string& format, DataType type) {
    CPLStringList options;
    if (format == "COG") {
        // Deliverable: 512-pixel tiles, lossless compression, overviews averaged.
        options.SetNameValue("BLOCKSIZE", "512");
        options.SetNameValue("COMPRESS", "DEFLATE");
        options.SetNameValue("PREDICTOR", "YES");
        options.SetNameValue("OVERVIEW_RESAMPLING", "AVERAGE");
        options.SetNameValue("BIGTIFF", "IF_SAFER");
        // Deflate level 5 rather than GDAL's 6: on aerial mosaics level 6 takes twice the time
        // (about a tenth of the mosaic step) for files some 8 % smaller.
        options.SetNameValue("LEVEL", "5");
    } else if (format == "GTiff") {
        // 256-pixel blocks, the same size SetOptimalTileSize assumes before the file exists.
        options.SetNameValue("TILED", "YES");
        options.SetNameValue("BLOCKXSIZE", "256");
        options.SetNameValue("BLOCKYSIZE", "256");
        options.SetNameValue("COMPRESS", "DEFLATE");
        // In TIFF, predictor 3 is floating-point prediction and 2 is horizontal differencing,
        // which suits integers.
        options.SetNameValue("PREDICTOR",
                             type == DataType::Float32 || type == DataType::Float64 ? "3" : "2");
        options.SetNameValue("BIGTIFF", "IF_SAFER");
    }
    return options;
}

// Options "NAME=VALUE" separated by commas, semicolons or blanks.
std::vector<std::string> SplitOptions(const std::string& text) {
    std::vector<std::string> options;
    // CSLT_HONOURSTRINGS keeps a quoted value as one token even if it contains separators.
    char** tokens = CSLTokenizeString2(text.c_str(), ",; \t", CSLT_HONOURSTRINGS);
    for (char** token = tokens; token != nullptr && *token != nullptr; ++token)
        options.emplace_back(*token);
    CSLDestroy(tokens);
    return options;
}

// The options of text added to (and overriding) the defaults. A compression given without a
// predictor drops the default predictor unless it is one that takes it; one given without a
// level drops the default (DEFLATE's) level unless it is DEFLATE.
void AddOptions(CPLStringList& options, const std::string& text) {
    // These flags record only whether the caller's text named each key, not whether the defaults
    // hold it.
    bool compress = false;
    bool predictor = false;
    bool level = false;
    for (const std::string& option : SplitOptions(text)) {
        char* key = nullptr;
        const char* value = CPLParseNameValue(option.c_str(), &key);
        // A token without "=" leaves key null and is skipped. The key is freed in every case.
        if (key != nullptr && value != nullptr) {
            options.SetNameValue(key, value);
            compress = compress || EQUAL(key, "COMPRESS");
            predictor = predictor || EQUAL(key, "PREDICTOR");
            level = level || EQUAL(key, "LEVEL");
        }
        CPLFree(key);
    }
    // Read after the merge, so when compress is true this is the caller's method.
    const char* method = options.FetchNameValue("COMPRESS");
    if (compress && !predictor && method != nullptr && !EQUAL(method, "DEFLATE") &&
        !EQUAL(method, "LZW") && !EQUAL(method, "ZSTD"))
        options.SetNameValue("PREDICTOR", nullptr);
    if (compress && !level && method != nullptr && !EQUAL(method, "DEFLATE"))
        options.SetNameValue("LEVEL", nullptr);
}

bool IsDirectory(const std::string& path) {
    VSIStatBufL stat;
    return VSIStatL(path.c_str(), &stat) == 0 && VSI_ISDIR(stat.st_mode);
}

// The path without the extension of its file name.
std::string Stem(const std::string& path) {
    // Example: "out/a.tif" gives "out/a", and a side file's path such as "out/a.tif.aux.xml" also
    // starts with it.
    const PathParts parts = Split(path);
    return parts.dir + parts.stem;
}

// The files of a dataset: GDAL's list when GDAL opens it (a raster or vector dataset with its
// side files), the path alone otherwise. Only files named after the dataset count: a VRT's
// sources, say, belong to other datasets.
std::vector<std::string> DatasetFiles(const std::string& path) {
    // The given path always comes first, and PublishDataset relies on that order.
    std::vector<std::string> files{path};
    // Without another file named after the dataset there is nothing to ask GDAL about (opening
    // a dataset costs more than listing its directory).
    const PathParts parts = Split(path);
    const std::vector<std::string> named = FilesWithPrefix(parts.dir, parts.stem);
    // Also true when the listing holds no match at all. Example: with only "a.tif" in "out/",
    // "out/a.tif" is returned alone; with "a.tif.aux.xml" beside it as well, GDAL is asked.
    if (std::all_of(named.begin(), named.end(),
                    [&](const std::string& name) { return parts.dir + name == path; }))
        return files;
    gdalsupport::ErrorCapture errors;
    GDALDatasetPtr ds(
        GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_VECTOR | GDAL_OF_READONLY));
    // A file GDAL cannot open is treated as a single file.
    if (ds == nullptr)
        return files;
    const std::string stem = Stem(path);
    char** list = ds->GetFileList();
    for (char** f = list; f != nullptr && *f != nullptr; ++f) {
        const std::string file = *f;
        // The prefix is compared against the full path as GDAL reports it. The main path is
        // skipped because it is already first, and directories that GDAL lists are skipped too.
        if (file != path && file.compare(0, stem.size(), stem) == 0 && !IsDirectory(file))
            files.push_back(file);
    }
    CSLDestroy(list);
    return files;
}

// A file's name after publishing: the temporary name's part replaced by the final name's.
std::string PublishedName(const std::string& file, const std::string& temporary,
                          const std::string& final) {
    // Example with temporary "out/a.tmp-T.tif" and final "out/a.tif": "out/a.tmp-T.tif.aux.xml"
    // begins with the temporary name and becomes "out/a.tif.aux.xml"; "out/a.tmp-T.hdr" does not,
    // so the stem "out/a.tmp-T" is swapped for "out/a", giving "out/a.hdr".
    if (file.compare(0, temporary.size(), temporary) == 0)
        return final + file.substr(temporary.size());
    // This relies on the file starting with the temporary's stem, which DatasetFiles ensures for
    // every file it adds.
    const std::string stem = Stem(temporary);
    return Stem(final) + file.substr(stem.size());
}

}  // namespace

// All of a writer's state. The setters fill the description fields, and CreateLocked fills the
// working fields below from them.
struct BasicWriter::Impl {
    std::string path;
    std::string format;
    GDALDriver* driver = nullptr;
    bool copyOnClose = false;  // the format is made by CreateCopy from a GeoTIFF
    bool update = false;       // an existing file written in place
    std::string options;
    // The numbers reported by GetChannels and the channel infos. When empty they are
    // 1..channelCount, and the file's bands are always 1..channelCount either way.
    std::vector<unsigned int> channelNumbers;
    unsigned int channelCount = 1;
    DataType type = DataType::Unknown;
    // CreateLocked treats a width of 0 as a size not yet set.
    Tiling tiling;
    // Set by SetTileSize. It stops CreateLocked from replacing the chosen tile size with the
    // file's block size.
    bool tileSizeSet = false;
    bool noDataAsMask = false;  // the no-data pixels go to a mask band where the format has one
    std::unique_ptr<ogc::cs::ICRS> crs;
    std::unique_ptr<ogc::cs::GeocodingInfo> geocoding;
    // One entry per channel at most, and possibly shorter than channelCount: a missing entry or
    // nullopt means the channel has no value.
    std::vector<std::optional<double>> noData;
    std::vector<std::string> descriptions;
    std::vector<MetadataItem> metadata;

    GDALDatasetPtr dataset;  // the file being written
    GDALRasterBand* mask = nullptr;  // its internal mask, filled window by window (noDataAsMask)
    std::string tempStem;    // base-name prefix of every temporary file
    std::string tempPath;    // the file being written (temporary unless update)
    bool closed = false;
    ChannelInfoList infos;
    // Taken by creation, window transfers, Close and SetOptimalTileSize. The getters and
    // SetTileSize do not take it.
    std::mutex mutex;

    // GDAL's 1-based band numbers for every band, whatever channelNumbers holds.
    std::vector<unsigned int> Bands() const {
        std::vector<unsigned int> bands;
        for (unsigned int c = 1; c <= channelCount; ++c)
            bands.push_back(c);
        return bands;
    }

    // Rebuilt from scratch, so every setter that changes the type, count, no-data values or
    // descriptions calls it to keep GetChannelsInfo in step. A channel without a no-data value is
    // reported as not having one, with 0.0 in its place.
    void RefreshInfos() {
        infos.Clear();
        for (unsigned int c = 0; c < channelCount; ++c) {
            const unsigned int number = c < channelNumbers.size() ? channelNumbers[c] : c + 1;
            const bool has = c < noData.size() && noData[c].has_value();
            infos.Add(
                std::make_unique<ChannelInfo>(number, type, has, has ? *noData[c] : 0.0,
                                              c < descriptions.size() ? descriptions[c] : ""));
        }
    }

    void RemoveTemporaries() {
        // An empty stem means nothing was created. It must be skipped because an empty prefix
        // would match every file in the directory.
        if (tempStem.empty())
            return;
        const PathParts parts = Split(path);
        // This covers the created file, the ".work" GeoTIFF, a CreateCopy result and all their
        // side files, since each name starts with tempStem.
        for (const std::string& name : FilesWithPrefix(parts.dir, tempStem))
            VSIUnlink((parts.dir + name).c_str());
    }
};

namespace {

void RequireNotCreated(const BasicWriter::Impl& impl, const char* what,
                       const SourceLocation& where) {
    // An update writer always throws here, because its description comes from the existing file.
    if (impl.dataset != nullptr || impl.closed || impl.update) {
        KESTREL_THROW_AT(where, DataException,
                         FormatString("The %s of %s cannot change once the file exists", what,
                                      impl.path.c_str()));
    }
}

// format is a GDAL driver short name. The driver must handle rasters and offer Create or
// CreateCopy, else ParameterException.
GDALDriver* RasterDriver(const std::string& format, const std::string& path,
                         const SourceLocation& where) {
    gdalsupport::EnsureRegistered();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(format.c_str());
    if (driver == nullptr || driver->GetMetadataItem(GDAL_DCAP_RASTER) == nullptr ||
        (driver->GetMetadataItem(GDAL_DCAP_CREATE) == nullptr &&
         driver->GetMetadataItem(GDAL_DCAP_CREATECOPY) == nullptr)) {
        KESTREL_THROW_AT(where, ParameterException, "format", ParameterException::Unsupported,
                         format, "a GDAL raster driver that can write files",
                         FormatString("GDAL cannot write %s in the format \"%s\"", path.c_str(),
                                      format.c_str()));
    }
    // Formats whose file is not where the pixels go.
    const std::string name = driver->GetDescription();
    if (name == "VRT")
        KESTREL_THROW_AT(where, ParameterException, "format", ParameterException::Unsupported,
                         format, "a format that holds pixels",
                         FormatString("%s: a VRT file only references other rasters; write the "
                                      "pixels in a format that holds them (tif, gpkg, ...)",
                                      path.c_str()));
    // The extension is compared without regard to case, so ".HDR" is refused too.
    if (name == "ENVI" && EQUAL(Split(path).ext.c_str(), ".hdr"))
        KESTREL_THROW_AT(where, ParameterException, "format", ParameterException::Unsupported,
                         format, "the ENVI data file's name",
                         FormatString("%s names an ENVI header, which the writer makes beside "
                                      "the data file: give the data file's name (.img, .bin, "
                                      ".dat, ...)",
                                      path.c_str()));
    return driver;
}

}  // namespace

BasicWriter::BasicWriter(const std::string& path) : impl_(std::make_unique<Impl>()) {
    gdalsupport::EnsureRegistered();
    impl_->path = path;
    // An existing path is opened for update and its properties are read back; otherwise the format
    // comes from the extension, with GTiff when none is recognised.
    if (Exists(path)) {
        gdalsupport::ErrorCapture errors;
        impl_->dataset.reset(GDALDataset::Open(
            path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE | GDAL_OF_VERBOSE_ERROR));
        if (impl_->dataset == nullptr) {
            KESTREL_THROW(FileAccessException, path, FileAccessException::OpenFailed,
                          FormatString("Could not open %s for update as a raster: %s", path.c_str(),
                                       errors.Reason().c_str()));
        }
        GDALDataset& ds = *impl_->dataset;
        impl_->update = true;
        // tempPath is the real file, so windows go straight into it and Close only flushes.
        impl_->tempPath = path;
        impl_->driver = ds.GetDriver();
        impl_->format = impl_->driver != nullptr ? impl_->driver->GetDescription() : "";
        impl_->channelCount = static_cast<unsigned int>(ds.GetRasterCount());
        // The data type is taken from band 1 alone.
        impl_->type = impl_->channelCount > 0 ? FromGDAL(ds.GetRasterBand(1)->GetRasterDataType())
                                              : DataType::Unknown;
        impl_->tiling.width = static_cast<unsigned int>(ds.GetRasterXSize());
        impl_->tiling.height = static_cast<unsigned int>(ds.GetRasterYSize());
        if (impl_->channelCount > 0) {
            int w = 0;
            int h = 0;
            ds.GetRasterBand(1)->GetBlockSize(&w, &h);
            // max(1, ...) keeps the tile size at least one pixel even if GDAL reports no block
            // size.
            impl_->tiling.tileWidth = static_cast<unsigned int>(std::max(1, w));
            impl_->tiling.tileHeight = static_cast<unsigned int>(std::max(1, h));
        }
        impl_->crs = ReadCRS(ds);
        impl_->geocoding = ReadGeocoding(ds);
        for (unsigned int c = 1; c <= impl_->channelCount; ++c) {
            int has = 0;
            const double value = ds.GetRasterBand(int(c))->GetNoDataValue(&has);
            impl_->noData.push_back(has ? std::optional<double>(value) : std::nullopt);
            impl_->descriptions.push_back(ds.GetRasterBand(int(c))->GetDescription());
        }
    } else {
        impl_->format = core::FormatNameOfPath(path);
        if (impl_->format.empty())
            impl_->format = "GTiff";
        impl_->driver = RasterDriver(impl_->format, path, KESTREL_HERE);
        // Formats that only have CreateCopy are first written as a GeoTIFF and converted on Close.
        impl_->copyOnClose = impl_->driver->GetMetadataItem(GDAL_DCAP_CREATE) == nullptr;
    }
    impl_->RefreshInfos();
    if (auto observer = RasterIOObserver::Current())
        observer->WriterCreated(this, path, {}, "", "");
}

BasicWriter::BasicWriter(const std::string& path, const std::vector<unsigned int>& channels,
                         const std::string& format, const std::string& options)
    : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    impl_->format = format;
    impl_->options = options;
    impl_->driver = RasterDriver(format, path, KESTREL_HERE);
    // The driver's own name replaces the caller's spelling, so later comparisons with "COG",
    // "NITF" or "MEM" see GDAL's name.
    impl_->format = impl_->driver->GetDescription();
    core::CheckCreationOptions(impl_->format, SplitOptions(options));
    impl_->copyOnClose = impl_->driver->GetMetadataItem(GDAL_DCAP_CREATE) == nullptr;
    // The driver and options are checked before the channel list, so an unusable format is
    // reported first.
    if (channels.empty()) {
        KESTREL_THROW(
            DataException,
            FormatString("A raster writer on %s needs at least one channel", path.c_str()));
    }
    impl_->channelNumbers = channels;
    // The count is set here, but size and data type still have to come from SetSize and
    // SetDataType before creation.
    impl_->channelCount = static_cast<unsigned int>(channels.size());
    impl_->RefreshInfos();
    if (auto observer = RasterIOObserver::Current())
        observer->WriterCreated(this, path, channels, format, options);
}

// A writer destroyed without Close closes its dataset. A new file's temporaries are deleted, so
// nothing appears at the path; an existing file being updated keeps whatever GDAL writes when it
// is closed.
BasicWriter::~BasicWriter() {
    if (impl_->closed)
        return;
    impl_->dataset.reset();
    if (!impl_->update)
        impl_->RemoveTemporaries();
}

std::string BasicWriter::GetFormatName() const {
    return impl_->format;
}

void BasicWriter::SetSize(unsigned int width, unsigned int height) {
    RequireNotCreated(*impl_, "size", KESTREL_HERE);
    // 0x7fffffff is INT_MAX, because GDAL takes raster sizes as int.
    if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) {
        KESTREL_THROW(DataException, FormatString("%s cannot be %u x %u pixels",
                                                  impl_->path.c_str(), width, height));
    }
    impl_->tiling.width = width;
    impl_->tiling.height = height;
}

void BasicWriter::SetDataType(DataType type) {
    RequireNotCreated(*impl_, "data type", KESTREL_HERE);
    // Types without a byte size are refused, so creation never sees a type it cannot allocate.
    if (DataTypeSize(type) == 0) {
        KESTREL_THROW(DataException, FormatString("%s cannot be written with data type %s",
                                                  impl_->path.c_str(), DataTypeName(type).c_str()));
    }
    impl_->type = type;
    impl_->RefreshInfos();
}

void BasicWriter::SetChannelCount(unsigned int count) {
    RequireNotCreated(*impl_, "channel count", KESTREL_HERE);
    if (count == 0 || count > 65535) {
        KESTREL_THROW(DataException,
                      FormatString("%s cannot have %u channels", impl_->path.c_str(), count));
    }
    impl_->channelCount = count;
    // Clearing the numbers makes GetChannels fall back to 1..count.
    impl_->channelNumbers.clear();
    impl_->RefreshInfos();
}

void BasicWriter::SetCRS(const ogc::cs::ICRS* crs) {
    RequireNotCreated(*impl_, "coordinate system", KESTREL_HERE);
    impl_->crs.reset(crs != nullptr ? new ogc::cs::ICRS(*crs) : nullptr);
}

void BasicWriter::SetGeocoding(const ogc::cs::GeocodingInfo& geocoding) {
    RequireNotCreated(*impl_, "geocoding", KESTREL_HERE);
    impl_->geocoding = std::make_unique<ogc::cs::GeocodingInfo>(geocoding);
}

void BasicWriter::SetNoDataValue(double value) {
    RequireNotCreated(*impl_, "no-data value", KESTREL_HERE);
    // Only the channels that exist now get the value. A later SetChannelCount with more channels
    // leaves the extra ones without one.
    impl_->noData.assign(impl_->channelCount, value);
    impl_->RefreshInfos();
}

void BasicWriter::SetNoDataValue(unsigned int c, double value) {
    RequireNotCreated(*impl_, "no-data value", KESTREL_HERE);
    if (c >= impl_->channelCount) {
        KESTREL_THROW(DataException, FormatString("%s has no channel at position %u of %u",
                                                  impl_->path.c_str(), c, impl_->channelCount));
    }
    // Padding with nullopt keeps the other channels' values and leaves new positions without one.
    impl_->noData.resize(impl_->channelCount);
    impl_->noData[c] = value;
    impl_->RefreshInfos();
}

void BasicWriter::SetChannelDescription(unsigned int c, const std::string& text) {
    RequireNotCreated(*impl_, "channel description", KESTREL_HERE);
    if (c >= impl_->channelCount) {
        KESTREL_THROW(DataException, FormatString("%s has no channel at position %u of %u",
                                                  impl_->path.c_str(), c, impl_->channelCount));
    }
    impl_->descriptions.resize(impl_->channelCount);
    impl_->descriptions[c] = text;
    impl_->RefreshInfos();
}

void BasicWriter::SetNoDataAsMask() {
    RequireNotCreated(*impl_, "mask", KESTREL_HERE);
    // Has an effect only for GTiff files with at least one no-data value, as CreateMask checks.
    impl_->noDataAsMask = true;
}

void BasicWriter::SetMetadataItem(const std::string& name, const std::string& value,
                                  const std::string& domain) {
    RequireNotCreated(*impl_, "metadata", KESTREL_HERE);
    // Items are kept in order, duplicates included, and set in that order, so a later item with
    // the same name and domain is the one the file keeps.
    impl_->metadata.push_back({name, value, domain});
}

namespace {

// Whether a value is the no-data value (NaN included).
bool IsNoData(double value, const std::optional<double>& noData) {
    // NaN never equals itself, so a NaN no-data value is matched with isnan instead.
    return noData.has_value() && (value == *noData || (std::isnan(value) && std::isnan(*noData)));
}

// Marks with 255 in `valid` the `plane` pixels of a window, its bands one plane after the other
// in `planes`, where some band holds other than its no-data value.
template <typename T>
void MarkValid(const std::vector<std::optional<double>>& noData, int bands, const void* planes,
               std::size_t plane, GByte* valid) {
    // Cleared first, so a pixel becomes 255 only once some band is found to hold data there.
    std::fill(valid, valid + plane, GByte{0});
    // Each band's no-data value in T. A band without one, or (integers) with one that it cannot
    // hold, has data in every pixel.
    std::vector<T> none(static_cast<std::size_t>(bands));
    for (int b = 0; b < bands; ++b) {
        const std::optional<double> value =
            b < static_cast<int>(noData.size()) ? noData[b] : std::nullopt;
        bool held = value.has_value();
        if constexpr (std::is_integral_v<T>)
            held = held && *value == std::floor(*value) &&
                   *value >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
                   *value <= static_cast<double>(std::numeric_limits<T>::max());
        // One band without a no-data value it can hold has data in every pixel, so every pixel is
        // valid. Example: a Byte band with no-data 300 or 1.5 makes the whole window 255.
        if (!held) {
            std::fill(valid, valid + plane, GByte{255});
            return;
        }
        if constexpr (std::is_integral_v<T>)
            none[b] = static_cast<T>(*value);
    }
    for (int b = 0; b < bands; ++b) {
        const T* band = static_cast<const T*>(planes) + static_cast<std::size_t>(b) * plane;
        if constexpr (std::is_integral_v<T>) {
            // Integers compared in their own type, without a branch.
            const T n = none[b];
            for (std::size_t i = 0; i < plane; ++i)
                valid[i] |= band[i] != n ? GByte{255} : GByte{0};
        } else {
            // Floating-point pixels are widened to double and compared through IsNoData, so NaN
            // no-data values match NaN pixels.
            const std::optional<double> value = noData[b];
            for (std::size_t i = 0; i < plane; ++i)
                if (!IsNoData(static_cast<double>(band[i]), value))
                    valid[i] = 255;
        }
    }
}

// The mask of a window whose bands lie one plane after the other in `planes`, in `type`.
void MarkValid(const std::vector<std::optional<double>>& noData, int bands, GDALDataType type,
               const void* planes, std::size_t plane, GByte* valid) {
    // Every type not listed, Float64 included, goes through the double version.
    switch (type) {
        case GDT_Byte:
            return MarkValid<GByte>(noData, bands, planes, plane, valid);
        case GDT_UInt16:
            return MarkValid<GUInt16>(noData, bands, planes, plane, valid);
        case GDT_Int16:
            return MarkValid<GInt16>(noData, bands, planes, plane, valid);
        case GDT_UInt32:
            return MarkValid<GUInt32>(noData, bands, planes, plane, valid);
        case GDT_Int32:
            return MarkValid<GInt32>(noData, bands, planes, plane, valid);
        case GDT_Float32:
            return MarkValid<float>(noData, bands, planes, plane, valid);
        default:
            return MarkValid<double>(noData, bands, planes, plane, valid);
    }
}

// A GeoTIFF written with its no-data pixels as a mask gets its internal mask at creation, and
// each window's mask as the window is written (from the values in hand, rather than reading
// the whole file again at the end). Windows never written stay out of the mask.
void CreateMask(BasicWriter::Impl& impl, GDALDataset& ds, const SourceLocation& where) {
    if (!impl.noDataAsMask || !EQUAL(ds.GetDriverName(), "GTiff") ||
        std::none_of(impl.noData.begin(), impl.noData.end(),
                     [](const std::optional<double>& v) { return v.has_value(); }))
        return;
    gdalsupport::ErrorCapture errors;
    // Asks GDAL to keep the mask inside the TIFF. The setter does not override a value the caller
    // already defined, and restores the option when it goes out of scope.
    CPLConfigOptionSetter internal("GDAL_TIFF_INTERNAL_MASK", "YES", true);
    if (ds.CreateMaskBand(GMF_PER_DATASET) != CE_None || errors.Failed()) {
        KESTREL_THROW_AT(where, FileAccessException, impl.path, FileAccessException::CreateFailed,
                         FormatString("Could not create the mask of %s: %s", impl.path.c_str(),
                                      errors.Reason().c_str()));
    }
    // A per-dataset mask is shared by all bands, so band 1's mask band is that mask.
    impl.mask = ds.GetRasterBand(1)->GetMaskBand();
}

// The mask of a window just written: from the raster's values when they are in the file's
// type, else from the values the file now holds (as converted by GDAL).
void WriteMaskWindow(BasicWriter::Impl& impl, const gobs::Raster& raster, unsigned int x,
                     unsigned int y, const SourceLocation& where) {
    GDALDataset& ds = *impl.dataset;
    const GDALDataType type = ds.GetRasterBand(1)->GetRasterDataType();
    const int bands = static_cast<int>(impl.channelCount);
    const int w = static_cast<int>(raster.GetWidth());
    const int h = static_cast<int>(raster.GetHeight());
    const std::size_t plane = raster.GetPlaneSize();
    gdalsupport::ErrorCapture errors;
    std::vector<GByte> stored;
    const void* planes = raster.GetData();
    bool written = true;
    // When the raster's type differs from the file's, GDAL converted the values on writing (for
    // example a float 3.7 stored in a Byte band becomes 4). The file's values are read back so
    // that no-data is judged as stored.
    if (ToGDAL(raster.GetDataType()) != type) {
        const int size = GDALGetDataTypeSizeBytes(type);
        // A band-sequential buffer: pixel step size, line step size * w, band step size * plane.
        // This is the layout MarkValid expects.
        stored.resize(plane * static_cast<std::size_t>(bands) * size);
        written =
            ds.RasterIO(GF_Read, static_cast<int>(x), static_cast<int>(y), w, h, stored.data(), w,
                        h, type, bands, nullptr, size, static_cast<GSpacing>(size) * w,
                        static_cast<GSpacing>(size) * static_cast<GSpacing>(plane),
                        nullptr) == CE_None;
        planes = stored.data();
    }
    std::vector<GByte> valid(plane);
    if (written) {
        MarkValid(impl.noData, bands, type, planes, plane, valid.data());
        // Spacings of 0 let GDAL use packed rows of Byte.
        written = impl.mask->RasterIO(GF_Write, static_cast<int>(x), static_cast<int>(y), w, h,
                                      valid.data(), w, h, GDT_Byte, 0, 0, nullptr) == CE_None;
    }
    // A failed read-back also throws, without writing the mask.
    if (!written || errors.Failed()) {
        KESTREL_THROW_AT(where, FileAccessException, impl.path, FileAccessException::WriteFailed,
                         FormatString("Could not write the mask of the window of %u x %u pixels "
                                      "at (%u, %u) of %s: %s",
                                      raster.GetWidth(), raster.GetHeight(), x, y,
                                      impl.path.c_str(), errors.Reason().c_str()));
    }
}

// Sets the geotransform, CRS, per-band no-data values and descriptions, then the metadata items.
// The first call GDAL reports as failed throws. Channels without a no-data value or description
// are left as the driver made them.
void ApplyDescription(BasicWriter::Impl& impl, GDALDataset& ds, const SourceLocation& where) {
    gdalsupport::ErrorCapture errors;
    auto fail = [&](const char* what) {
        KESTREL_THROW_AT(where, FileAccessException, impl.path, FileAccessException::WriteFailed,
                         FormatString("Could not set the %s of %s: %s", what, impl.path.c_str(),
                                      errors.Reason().c_str()));
    };
    if (impl.geocoding != nullptr) {
        std::array<double, 6> transform = impl.geocoding->GetGeoTransform();
        if (ds.SetGeoTransform(transform.data()) != CE_None)
            fail("geocoding");
    }
    if (impl.crs != nullptr && ds.SetSpatialRef(&impl.crs->GetSpatialReference()) != CE_None)
        fail("coordinate system");
    for (unsigned int c = 0; c < impl.channelCount; ++c) {
        GDALRasterBand* band = ds.GetRasterBand(static_cast<int>(c) + 1);
        if (c < impl.noData.size() && impl.noData[c].has_value() &&
            band->SetNoDataValue(*impl.noData[c]) != CE_None)
            fail("no-data value");
        if (c < impl.descriptions.size() && !impl.descriptions[c].empty())
            band->SetDescription(impl.descriptions[c].c_str());
    }
    for (const MetadataItem& item : impl.metadata) {
        if (ds.SetMetadataItem(item.name.c_str(), item.value.c_str(), item.domain.c_str()) !=
            CE_None)
            fail("metadata");
    }
}

void CreateLocked(BasicWriter::Impl& impl, const SourceLocation& where) {
    // Returns at once after the first success, so every caller can call it before touching the
    // dataset.
    if (impl.dataset != nullptr)
        return;
    if (impl.closed) {
        KESTREL_THROW_AT(where, DataException, FormatString("%s is closed", impl.path.c_str()));
    }
    if (impl.tiling.width == 0 || impl.type == DataType::Unknown) {
        KESTREL_THROW_AT(where, DataException,
                         FormatString("%s cannot be created before its size and data type are "
                                      "set",
                                      impl.path.c_str()));
    }
    const PathParts parts = Split(impl.path);
    // Example: "out/a.tif" gets a stem of "a.tmp-" plus eight random characters, so a failed write
    // never touches "a.tif" itself.
    impl.tempStem = parts.stem + ".tmp-" + RandomTag();
    // A format made by copying is first written as a plain tiled GeoTIFF.
    const std::string workFormat = impl.copyOnClose ? "GTiff" : impl.format;
    const std::string workExt = impl.copyOnClose ? ".tif" : parts.ext;
    // For a copied format the work file is "<stem>.work.tif". Close can then delete that GeoTIFF
    // and its side files by the prefix "<stem>.work" and keep the copy "<stem><ext>".
    impl.tempPath = parts.dir + impl.tempStem + (impl.copyOnClose ? ".work" : "") + workExt;

    CPLStringList options;
    GDALDriver* driver = impl.driver;
    // The work GeoTIFF gets only tiling and BIGTIFF; the caller's options go to CreateCopy on
    // Close.
    if (impl.copyOnClose) {
        driver = GetGDALDriverManager()->GetDriverByName("GTiff");
        options.SetNameValue("TILED", "YES");
        options.SetNameValue("BIGTIFF", "IF_SAFER");
    } else {
        options = DefaultCreationOptions(workFormat, impl.type);
        AddOptions(options, impl.options);
        // NITF takes a CRS only when told its kind at creation: UTM or geographic.
        if (workFormat == "NITF" && impl.crs != nullptr &&
            options.FetchNameValue("ICORDS") == nullptr) {
            const OGRSpatialReference& srs = impl.crs->GetSpatialReference();
            int north = 0;
            // GetUTMZone returns 0 for a CRS that is not UTM, and otherwise sets north to 1 for
            // the northern hemisphere.
            if (srs.GetUTMZone(&north) != 0)
                options.SetNameValue("ICORDS", north ? "N" : "S");
            else if (srs.IsGeographic())
                options.SetNameValue("ICORDS", "G");
        }
    }
    gdalsupport::ErrorCapture errors;
    impl.dataset.reset(driver->Create(impl.tempPath.c_str(), static_cast<int>(impl.tiling.width),
                                      static_cast<int>(impl.tiling.height),
                                      static_cast<int>(impl.channelCount), ToGDAL(impl.type),
                                      options.List()));
    if (impl.dataset == nullptr) {
        // Taken before cleanup, so the message reports the creation failure.
        const std::string reason = errors.Reason();
        impl.RemoveTemporaries();
        KESTREL_THROW_AT(where, FileAccessException, impl.path, FileAccessException::CreateFailed,
                         FormatString("Could not create %s as %s (%u x %u pixels, %u channels "
                                      "of %s): %s",
                                      impl.path.c_str(), impl.format.c_str(), impl.tiling.width,
                                      impl.tiling.height, impl.channelCount,
                                      DataTypeName(impl.type).c_str(), reason.c_str()));
    }
    // A failure after Create leaves the dataset empty and its files deleted, so a later call
    // starts again under a new temporary name.
    try {
        ApplyDescription(impl, *impl.dataset, where);
        CreateMask(impl, *impl.dataset, where);
        // Unless SetTileSize chose a size, tiles follow the file's blocks: 256 x 256 for a GeoTIFF
        // made with the defaults above.
        if (!impl.tileSizeSet) {
            int w = 0;
            int h = 0;
            impl.dataset->GetRasterBand(1)->GetBlockSize(&w, &h);
            impl.tiling.tileWidth = static_cast<unsigned int>(std::max(1, w));
            impl.tiling.tileHeight = static_cast<unsigned int>(std::max(1, h));
        }
    } catch (...) {
        impl.mask = nullptr;
        impl.dataset.reset();
        impl.RemoveTemporaries();
        throw;
    }
}

}  // namespace

void BasicWriter::Create() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    CreateLocked(*impl_, KESTREL_HERE);
}

// The first write creates the file. The channel count and window bounds are checked before any
// pixels move.
void BasicWriter::WriteWindow(const gobs::Raster& raster, unsigned int x, unsigned int y) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    CreateLocked(*impl_, KESTREL_HERE);
    if (raster.GetChannelCount() != impl_->channelCount) {
        KESTREL_THROW(
            DataException,
            FormatString("A raster of %u channels cannot be written to %s, which has "
                         "%u",
                         raster.GetChannelCount(), impl_->path.c_str(), impl_->channelCount));
    }
    CheckWindow(impl_->path, impl_->tiling.width, impl_->tiling.height, x, y, raster.GetWidth(),
                raster.GetHeight(), KESTREL_HERE);
    TransferWindow(*impl_->dataset, GF_Write, impl_->path, impl_->Bands(),
                   const_cast<gobs::Raster&>(raster), x, y, KESTREL_HERE);
    // The mask comes after the pixels, so a converting read-back in WriteMaskWindow sees the
    // values just written.
    if (impl_->mask != nullptr)
        WriteMaskWindow(*impl_, raster, x, y, KESTREL_HERE);
}

void BasicWriter::Write(const gobs::Raster& raster) {
    // The raster is written at its own origin.
    WriteWindow(raster, raster.GetX(), raster.GetY());
}

// The caller owns the returned raster. The observer is called after the lock is released.
gobs::Raster* BasicWriter::ReadWindow(unsigned int x, unsigned int y, unsigned int width,
                                      unsigned int height) {
    std::unique_ptr<gobs::Raster> raster;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        CreateLocked(*impl_, KESTREL_HERE);
        CheckWindow(impl_->path, impl_->tiling.width, impl_->tiling.height, x, y, width, height,
                    KESTREL_HERE);
        raster = std::make_unique<gobs::Raster>(width, height, impl_->channelCount, impl_->type,
                                                gobs::Raster::Initial::Unset);
        raster->SetOrigin(x, y);
        // A window of whole blocks is read from the file, past GDAL's block cache: the blocks
        // written and still cached go to the file first.
        impl_->dataset->FlushCache(false);
        TransferWindow(*impl_->dataset, GF_Read, impl_->path, impl_->Bands(), *raster, x, y,
                       KESTREL_HERE);
    }
    if (auto observer = RasterIOObserver::Current())
        observer->WindowRead(this, x, y, width, height, raster.get());
    return raster.release();
}

namespace {

// Whether a file's CRS places pixels where the written one does: the same, or an equivalent
// definition named differently. A vertical part that the format cannot hold is not counted:
// it does not move pixels.
bool SameCRS(const OGRSpatialReference& read, const OGRSpatialReference& written) {
    if (read.IsSame(&written))
        return true;
    OGRSpatialReference a(read), b(written);
    a.StripVertical();
    b.StripVertical();
    if (a.IsSame(&b))
        return true;
    char* pa = nullptr;
    char* pb = nullptr;
    const bool same = a.exportToProj4(&pa) == OGRERR_NONE && b.exportToProj4(&pb) == OGRERR_NONE &&
                      std::string(pa) == pb;
    CPLFree(pa);
    CPLFree(pb);
    return same;
}

// What of the georeferencing set on the writer the finished file does not give back (empty
// when all of it): some formats store it coarsely (NITF in whole metres) or not at all.
std::string LostGeoreferencing(const BasicWriter::Impl& impl, const std::string& finished) {
    if (impl.crs == nullptr && impl.geocoding == nullptr)
        return "";
    gdalsupport::ErrorCapture errors;
    GDALDatasetPtr ds(GDALDataset::Open(finished.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (ds == nullptr)
        return "pixels (GDAL cannot open the file it wrote: " + errors.Reason() + ")";
    if (impl.geocoding != nullptr) {
        const std::array<double, 6> want = impl.geocoding->GetGeoTransform();
        std::array<double, 6> got{};
        // The tolerance scales with the pixel size. Example: want[1] = 0.5 and want[2] = 0 allow
        // 5e-7 on each coefficient, so an origin of 500000.25 stored as 500000 is reported. The
        // 1e-12 floor keeps a zero pixel size from allowing no difference at all.
        const double pixel = std::max(std::fabs(want[1]) + std::fabs(want[2]), 1e-12);
        // A file without a geotransform counts as having lost it.
        bool same = ds->GetGeoTransform(got.data()) == CE_None;
        for (int k = 0; k < 6 && same; ++k)
            same = std::fabs(got[k] - want[k]) <= 1e-6 * pixel;
        if (!same)
            return "geotransform";
    }
    if (impl.crs != nullptr) {
        const OGRSpatialReference* srs = ds->GetSpatialRef();
        if (srs == nullptr || !SameCRS(*srs, impl.crs->GetSpatialReference()))
            return "coordinate system";
    }
    return "";
}

}  // namespace

// An update writer only flushes and closes. A new file is created if needed, finished, checked and
// published, and the writer is marked closed even when that fails, so Close is not retried.
void BasicWriter::Close() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& impl = *impl_;
    if (impl.closed)
        return;
    if (impl.update) {
        gdalsupport::ErrorCapture errors;
        impl.dataset->FlushCache(false);
        impl.dataset.reset();
        impl.closed = true;
        if (errors.Failed()) {
            KESTREL_THROW(FileAccessException, impl.path, FileAccessException::WriteFailed,
                          FormatString("Could not complete %s: %s", impl.path.c_str(),
                                       errors.Reason().c_str()));
        }
        return;
    }
    CreateLocked(impl, KESTREL_HERE);
    const PathParts parts = Split(impl.path);
    // Closes the dataset, deletes every temporary and marks the writer closed before throwing, so
    // the final path stays as it was.
    auto fail = [&](const std::string& what, const std::string& reason) {
        impl.dataset.reset();
        impl.RemoveTemporaries();
        impl.closed = true;
        KESTREL_THROW(
            FileAccessException, impl.path, FileAccessException::WriteFailed,
            FormatString("Could not %s %s: %s", what.c_str(), impl.path.c_str(), reason.c_str()));
    };
    {
        gdalsupport::ErrorCapture errors;
        impl.dataset->FlushCache(false);
        // With the mask in place, readers see it rather than a colour.
        if (impl.mask != nullptr) {
            for (unsigned int b = 1; b <= impl.channelCount; ++b)
                impl.dataset->GetRasterBand(static_cast<int>(b))->DeleteNoDataValue();
            impl.mask = nullptr;
        }
        // The copy is made only if nothing has failed so far.
        if (impl.copyOnClose && !errors.Failed()) {
            CPLStringList options = DefaultCreationOptions(impl.format, impl.type);
            AddOptions(options, impl.options);
            // The COG driver computes the overviews into a temporary ZSTD file that it reads
            // back once; at ZSTD's fastest level rather than its default 9 the file is written
            // in a fraction of the time, and the output is the same bytes. Not when the COG is
            // ZSTD itself, whose own overviews the setting would reach too.
            const char* method = options.FetchNameValue("COMPRESS");
            std::optional<CPLConfigOptionSetter> fastOverviews;
            if (impl.format == "COG" &&
                (method == nullptr || std::string(method).find("ZSTD") == std::string::npos))
                fastOverviews.emplace("ZSTD_LEVEL_OVERVIEW", "1", true);
            // The same name as finished below, which is where LostGeoreferencing and
            // PublishDataset look.
            const std::string copyPath = parts.dir + impl.tempStem + parts.ext;
            // TRUE asks for a strict copy, failing rather than dropping what the format cannot
            // hold.
            GDALDatasetPtr copy(impl.driver->CreateCopy(copyPath.c_str(), impl.dataset.get(), TRUE,
                                                        options.List(), nullptr, nullptr));
            if (copy == nullptr || errors.Failed())
                fail("write", errors.Reason());
            // The copy is closed here so that its data is written before the work file is dropped.
            copy.reset();
        }
        impl.dataset.reset();
        // Closing the dataset writes what GDAL still holds, so errors from that are caught here.
        if (errors.Failed())
            fail("write", errors.Reason());
    }
    if (impl.copyOnClose) {
        for (const std::string& name : FilesWithPrefix(parts.dir, impl.tempStem + ".work"))
            VSIUnlink((parts.dir + name).c_str());
    }
    // A MEM dataset leaves nothing on disk to check or publish.
    if (impl.format == "MEM") {
        impl.closed = true;
        return;
    }
    const std::string finished = parts.dir + impl.tempStem + parts.ext;
    const std::string lost = LostGeoreferencing(impl, finished);
    // A format that dropped the georeferencing fails the write rather than publishing a misplaced
    // raster.
    if (!lost.empty())
        fail("write",
             FormatString("the %s format does not keep its %s; write it as tif, gpkg or img",
                          impl.format.c_str(), lost.c_str()));
    try {
        PublishDataset(finished, impl.path);
    } catch (...) {
        // PublishDataset has already deleted the new files it could not place; this clears
        // anything still left under the temporary stem.
        impl.RemoveTemporaries();
        impl.closed = true;
        throw;
    }
    impl.RemoveTemporaries();
    impl.closed = true;
}

// Moves a dataset written under a temporary name, with its side files, to the final name and
// replaces an older dataset there. On failure the older files are restored where possible and the
// new ones deleted.
void PublishDataset(const std::string& temporary, const std::string& final) {
    gdalsupport::EnsureRegistered();
    // The new files, the main one last, so that the final name shows the new dataset only
    // once its side files are in place.
    std::vector<std::pair<std::string, std::string>> moves;
    // Side files keep their suffix under the final name, for example "a.tmp-T.tif.aux.xml"
    // becoming "a.tif.aux.xml".
    for (const std::string& file : DatasetFiles(temporary))
        if (file != temporary)
            moves.emplace_back(file, PublishedName(file, temporary, final));
    moves.emplace_back(temporary, final);
    // The files an older dataset has under the final names, the main one first.
    std::vector<std::string> old;
    // DatasetFiles puts the main file first, so the old main file is set aside first.
    if (Exists(final) && !IsDirectory(final))
        old = DatasetFiles(final);
    // Files sitting at a new name without belonging to the old dataset are set aside too, so no
    // rename lands on an existing file.
    for (const auto& move : moves)
        if (Exists(move.second) && !IsDirectory(move.second) &&
            std::find(old.begin(), old.end(), move.second) == old.end())
            old.push_back(move.second);

    auto removeNew = [&] {
        for (const auto& move : moves)
            VSIUnlink(move.first.c_str());
    };
    // The reason is read from errno before removeNew's unlinks can change it.
    auto fail = [&](const std::string& from, const std::string& to) {
        const std::string reason = VSIStrerror(errno);
        removeNew();
        KESTREL_THROW(FileAccessException, final, FileAccessException::WriteFailed,
                      FormatString("Could not publish %s: renaming %s to %s failed: %s",
                                   final.c_str(), from.c_str(), to.c_str(), reason.c_str()));
    };
    // A single file replaces a single file in one step.
    if (moves.size() == 1 && old.size() <= 1) {
        if (!ReplaceFile(temporary, final))
            fail(temporary, final);
        return;
    }
    // Otherwise the older files step aside first (the main one first, so that its name never
    // shows it with new side files), and come back if the new ones cannot all be put in place.
    const std::string tag = ".old-" + RandomTag();
    std::vector<std::string> asideDone;
    auto restore = [&] {
        // Renamed back in reverse order, so the main file returns last.
        for (auto it = asideDone.rbegin(); it != asideDone.rend(); ++it)
            VSIRename((*it + tag).c_str(), it->c_str());
    };
    for (const std::string& file : old) {
        if (VSIRename(file.c_str(), (file + tag).c_str()) != 0) {
            // Saved because restore's renames can overwrite errno, and fail reads it.
            const int error = errno;
            restore();
            errno = error;
            fail(file, file + tag);
        }
        asideDone.push_back(file);
    }
    std::vector<std::string> placed;
    for (const auto& move : moves) {
        if (VSIRename(move.first.c_str(), move.second.c_str()) != 0) {
            const int error = errno;
            // New files already placed are deleted before restore, freeing the names the old files
            // return to. fail then deletes the sources that were not moved.
            for (const std::string& file : placed)
                VSIUnlink(file.c_str());
            restore();
            errno = error;
            fail(move.first, move.second);
        }
        placed.push_back(move.second);
    }
    // The old files are deleted only once every new file is in place. Errors from these deletions
    // are ignored.
    for (const std::string& file : asideDone)
        VSIUnlink((file + tag).c_str());
}

bool BasicWriter::IsClosed() const {
    return impl_->closed;
}

gobs::Raster* BasicWriter::GetRaster(unsigned int index) {
    // Tiles are counted and placed by the tiling's tile size, not the file's blocks. Each call
    // reads the tile from the file into a new raster owned by the caller.
    if (index >= impl_->tiling.Count()) {
        KESTREL_THROW(DataException,
                      FormatString("Tile %u of %s does not exist: there are %u", index,
                                   impl_->path.c_str(), impl_->tiling.Count()));
    }
    const Window w = impl_->tiling.Tile(index);
    return ReadWindow(w.x, w.y, w.width, w.height);
}

RasterIterator BasicWriter::FindRaster(unsigned int x, unsigned int y) {
    // The iterator starts at the tile that tiling.Find gives for the pixel.
    return RasterIterator(this, impl_->tiling.Find(x, y));
}
RasterIterator BasicWriter::Begin() {
    return RasterIterator(this, 0);
}
RasterIterator BasicWriter::End() {
    // End is one past the last tile index.
    return RasterIterator(this, impl_->tiling.Count());
}
unsigned int BasicWriter::GetTileCount() const {
    return impl_->tiling.Count();
}
// Clears tileSizeSet, so CreateLocked will take the file's block size. Once the file exists, that
// block size applies at once.
void BasicWriter::SetOptimalTileSize() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->tileSizeSet = false;
    if (impl_->dataset != nullptr) {
        int w = 0;
        int h = 0;
        impl_->dataset->GetRasterBand(1)->GetBlockSize(&w, &h);
        impl_->tiling.tileWidth = static_cast<unsigned int>(std::max(1, w));
        impl_->tiling.tileHeight = static_cast<unsigned int>(std::max(1, h));
    } else {
        // The block size of the files this writer creates.
        impl_->tiling.tileWidth = 256;
        impl_->tiling.tileHeight = 256;
    }
}
// Changes only how the raster is cut into tiles for iteration, not the file's blocks, and it works
// before or after creation.
void BasicWriter::SetTileSize(unsigned int width, unsigned int height) {
    if (width == 0 || height == 0) {
        KESTREL_THROW(DataException,
                      FormatString("Tile size %u x %u of %s: tiles need at least one pixel", width,
                                   height, impl_->path.c_str()));
    }
    impl_->tiling.tileWidth = width;
    impl_->tiling.tileHeight = height;
    impl_->tileSizeSet = true;
}
unsigned int BasicWriter::GetTileWidth() const {
    return impl_->tiling.tileWidth;
}
unsigned int BasicWriter::GetTileHeight() const {
    return impl_->tiling.tileHeight;
}
// Rebuilt by RefreshInfos, so the returned pointers last only until the next setter that calls it.
const std::vector<IChannelInfo*>& BasicWriter::GetChannelsInfo() const {
    return impl_->infos.View();
}
std::string BasicWriter::GetPath() const {
    return impl_->path;
}
unsigned int BasicWriter::GetWidth() const {
    return impl_->tiling.width;
}
unsigned int BasicWriter::GetHeight() const {
    return impl_->tiling.height;
}
unsigned int BasicWriter::GetChannelCount() const {
    return impl_->channelCount;
}
std::vector<unsigned int> BasicWriter::GetChannels() const {
    std::vector<unsigned int> channels;
    for (unsigned int c = 0; c < impl_->channelCount; ++c)
        channels.push_back(c < impl_->channelNumbers.size() ? impl_->channelNumbers[c] : c + 1);
    return channels;
}
DataType BasicWriter::GetDataType() const {
    return impl_->type;
}
const ogc::cs::ICRS* BasicWriter::GetCRS() const {
    return impl_->crs.get();
}
const ogc::cs::GeocodingInfo* BasicWriter::GetGeocoding() const {
    return impl_->geocoding.get();
}
bool BasicWriter::GetNoDataValue(unsigned int c, double& value) const {
    // Returns false, leaving value untouched, for a position past the stored values or a channel
    // without one.
    if (c >= impl_->noData.size() || !impl_->noData[c].has_value())
        return false;
    value = *impl_->noData[c];
    return true;
}

}  // namespace datasources
}  // namespace kestrel
