// Raster datasets, readers and writers on GDAL, and the utility functions that make them.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <kestrel/formats.h>
#include <kestrel/orthoutils.h>
#include <kestrel/rasterio.h>
#include <silvan/utils.h>

#include "rasterread.h"
#include "support.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <csignal>
#endif

using kestrel::datasources::BasicReader;
using kestrel::datasources::BasicWriter;
using kestrel::datasources::DataType;
using kestrel::datasources::IDataset;
using kestrel::datasources::IRasterDataset;
using kestrel::datasources::IRasterReader;
using kestrel::datasources::IRasterWriter;
using kestrel::gobs::Raster;
using testsupport::Contains;
using testsupport::TempDir;
using testsupport::Thrown;
using testsupport::ThrownMessage;

namespace {

// The value of a test image at (x, y) of band b (from 1): distinct per band and pixel.
double Pattern(int x, int y, int b) {
    // Values stay within 0..250, so they fit a Byte band, and 1 + Pattern is never 0. Example:
    // Pattern(293, 196, 2) = (2051 + 2548 + 100) % 251 = 4699 % 251 = 181.
    return (x * 7 + y * 13 + b * 50) % 251;
}

// Defaults give a 300 x 200 image. blocks is passed to GDAL as a single creation option string,
// and noData decides whether the bands get a no-data value of 0.
struct ImageSpec {
    int width = 300;
    int height = 200;
    const char* blocks = "TILED=YES";
    bool noData = false;
};

// A georeferenced three-band Byte GeoTIFF of Pattern, made with GDAL itself.
std::string MakeImage(const TempDir& dir, const std::string& name, const ImageSpec& spec) {
    const std::string path = dir.File(name);
    // The first value comes back as geotransform element 0 (500000) in the dataset test, and 0.5
    // is the pixel size. Bands are filled through Pattern with 1-based band numbers.
    testsupport::WriteRaster(path, {500000, 4100000, 0.5, spec.width, spec.height}, "EPSG:32632", 3,
                             GDT_Byte, Pattern, {spec.blocks},
                             spec.noData ? std::optional<double>(0) : std::nullopt);
    return path;
}

// A VRT whose bands have the types given (no pixels: for what depends on types alone).
std::string MakeTypedBands(const TempDir& dir, const std::vector<GDALDataType>& types) {
    // Drivers must be registered before GetDriverByName, or the VRT lookup would find nothing.
    GDALAllRegister();
    const std::string path = dir.File("typed.vrt");
    // The dataset is created with zero bands so that each requested type adds exactly one band, in
    // order. Band n then has types[n-1].
    GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("VRT")->Create(
        path.c_str(), 8, 8, 0, GDT_Unknown, nullptr);
    for (GDALDataType type : types)
        ds->AddBand(type, nullptr);
    // Closing writes the VRT description to disk, which is what lets GetRasterDataset open the
    // path afterwards.
    GDALClose(ds);
    return path;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rasters in memory

// A new raster is zero-filled even where its memory held other values before (the allocator
// hands back freed blocks as they were).
TEST(Raster, NewRastersAreZeroWhateverTheMemoryHeldBefore) {
    // Several rounds of free-then-allocate give freed memory more chances to come back into the
    // new raster.
    for (int round = 0; round < 4; ++round) {
        {
            // The vector dies at the end of this block, so 8192 doubles of -1.5 are released just
            // before the raster is allocated.
            volatile std::vector<double> previous(8192, -1.5);  // freed just before
        }
        // No Raster::Initial argument is given here, unlike the COG test, so this checks the
        // constructor's default.
        const Raster raster(64, 64, 2, DataType::Float32);
        const float* values = static_cast<const float*>(raster.GetData());
        // GetPlaneSize counts elements of one channel (64 x 64 = 4096 floats), so times 2 spans
        // both channels of the buffer.
        ASSERT_TRUE(std::all_of(values, values + raster.GetPlaneSize() * 2, [](float v) {
            return v == 0.0f;
        })) << round;
    }
}

// ---------------------------------------------------------------------------------------------
// Datasets

TEST(RasterDataset, DescribesTheFileAsGdalDoes) {
    TempDir dir;
    ImageSpec spec;
    spec.noData = true;
    const std::string path = MakeImage(dir, "a.tif", spec);
    // The returned dataset is owned by the caller, and the cast checks that a raster path yields
    // the raster interface.
    std::unique_ptr<IDataset> ds(GetRasterDataset(path));
    auto* raster = dynamic_cast<IRasterDataset*>(ds.get());
    ASSERT_NE(raster, nullptr);
    EXPECT_EQ(raster->GetWidth(), 300u);
    EXPECT_EQ(raster->GetHeight(), 200u);
    EXPECT_EQ(raster->GetChannelCount(), 3u);
    // Channels are numbered from 1 here, matching the 1-based band arguments used with Pattern.
    EXPECT_EQ(raster->GetDataType(2), DataType::Byte);
    // Starting at -1 shows that GetNoDataValue really wrote the 0 it reports.
    double noData = -1;
    // Band 3 has no-data only because spec.noData made MakeImage pass 0.
    EXPECT_TRUE(raster->GetNoDataValue(3, noData));
    EXPECT_EQ(noData, 0);
    ASSERT_NE(raster->GetCRS(), nullptr);
    EXPECT_TRUE(raster->GetCRS()->IsSame(kestrel::ogc::cs::ICRS("EPSG:32632")));
    ASSERT_NE(raster->GetGeocoding(), nullptr);
    EXPECT_EQ(raster->GetGeocoding()->GetGeoTransform()[0], 500000);
    EXPECT_EQ(raster->GetFormatName(), "GTiff");
}

TEST(RasterDataset, PathThatIsNoRasterThrowsFileNotFoundWithThePath) {
    TempDir dir;
    // Both a path that does not exist and a file whose bytes are not a TIFF must be reported as
    // FileNotFoundException, not as a read error.
    for (const std::string& path :
         {dir.File("missing.tif"), testsupport::WriteFile(dir.File("junk.tif"), "not a tiff")}) {
        // The checks inside run only when the expected exception was caught, and the path is
        // passed along as context.
        if (const auto e = Thrown<kestrel::FileNotFoundException>(
                [&] { delete GetRasterDataset(path); }, path)) {
            EXPECT_EQ(e->GetFileName(), path);
            // The error carries no message of its own; the path is held in GetFileName.
            EXPECT_EQ(e->GetErrorMessage(), "");
            testsupport::ExpectThrownFrom(*e, e->GetFunction(), "utils.cpp");
            EXPECT_THAT(e->GetFunction(), HasSubstr("GetRasterDataset"));
        }
    }
    // The platform's own dataset is never null and says why it is not valid.
    IDataset* ds = nullptr;
    // w and h start at 1 only so they are initialised; the outputs checked are the dataset's
    // validity and reason.
    unsigned int w = 1;
    unsigned int h = 1;
    // Unlike GetRasterDataset, GetSrcDataset reports a bad path through the dataset object rather
    // than by throwing.
    GetSrcDataset(dir.File("missing.tif"), ds, w, h);
    ASSERT_NE(ds, nullptr);
    EXPECT_FALSE(ds->IsValid());
    EXPECT_THAT(ds->GetInvalidReason(), HasSubstr("missing.tif"));
    // The caller owns the dataset even when it is not valid.
    delete ds;
}

// ---------------------------------------------------------------------------------------------
// Readers

TEST(RasterReader, ReadsTheSamePixelsAsGdal) {
    TempDir dir;
    ImageSpec spec;
    // With strips of 7 rows, rows 195 and 196 fall in strips 27 (rows 189..195) and 28 (rows
    // 196..202). The 5-row window therefore crosses a strip edge, and it also ends at the image's
    // right edge (290 + 10 = 300).
    spec.blocks = "BLOCKYSIZE=7";  // strips, cut across by the window
    const std::string path = MakeImage(dir, "a.tif", spec);
    std::unique_ptr<IRasterReader> reader(GetRasterReader(path));
    std::unique_ptr<Raster> window(reader->ReadWindow(290, 195, 10, 5));
    ASSERT_EQ(window->GetChannelCount(), 3u);
    EXPECT_EQ(window->GetX(), 290u);
    EXPECT_EQ(window->GetY(), 195u);
    for (unsigned int c = 0; c < 3; ++c)
        for (unsigned int y = 0; y < 5; ++y)
            for (unsigned int x = 0; x < 10; ++x)
                ASSERT_EQ(window->GetValue(c, x, y), Pattern(290 + x, 195 + y, c + 1));
    // Band-sequential buffer.
    const auto* bytes = static_cast<const unsigned char*>(window->GetData());
    // The plane is 10 x 5 = 50 bytes, so index 50 + 10 + 3 is band 2, row 1, column 3 of the
    // window. That is image pixel (293, 196), whose value is 181.
    EXPECT_EQ(bytes[50 + 10 + 3], Pattern(293, 196, 2));
}

// Tiles of the channels asked for, in their order, cover the image once.
TEST(RasterReader, TilesCoverTheImageOnceInTheChannelsGiven) {
    TempDir dir;
    ImageSpec spec;
    // At 600 x 300 with 256-pixel tiles the image needs ceil(600/256) = 3 columns and
    // ceil(300/256) = 2 rows of tiles, with partial tiles at the right and bottom.
    spec.width = 600;
    spec.height = 300;
    const std::string path = MakeImage(dir, "a.tif", spec);
    std::unique_ptr<IDataset> ds(GetRasterDataset(path));
    {
        // The channels of a dataset in the order given; the dataset stays the caller's.
        std::unique_ptr<IRasterReader> reader(GetRasterReader(ds.get(), {3, 1}));
        EXPECT_EQ(reader->GetChannels(), (std::vector<unsigned int>{3, 1}));
        ASSERT_EQ(reader->GetChannelsInfo().size(), 2u);
        // Channel info follows the requested order, so the first entry describes channel 3, not
        // channel 1.
        EXPECT_EQ(reader->GetChannelsInfo()[0]->GetChannel(), 3u);
    }
    EXPECT_TRUE(ds->IsValid());
    BasicReader reader(ds.get(), {3, 1}, false);
    // The 7 x 7 size is set first to show that SetOptimalTileSize replaces any earlier size with
    // the file's block size.
    reader.SetTileSize(7, 7);
    reader.SetOptimalTileSize();  // the file's blocks: whole blocks are read block by block
    EXPECT_EQ(reader.GetTileWidth(), 256u);
    // 3 tile columns times 2 tile rows gives 6 tiles.
    EXPECT_EQ(reader.GetTileCount(), 3u * 2u);
    unsigned long long pixels = 0;
    unsigned int count = 0;
    for (auto it = reader.Begin(); it != reader.End(); ++it, ++count) {
        // Dereferencing the iterator produces a new raster the caller must delete, hence the
        // unique_ptr.
        std::unique_ptr<Raster> tile(*it);
        EXPECT_EQ(tile->GetX(), it.GetX());
        EXPECT_EQ(tile->GetY(), it.GetY());
        for (unsigned int y = 0; y < tile->GetHeight(); ++y)
            for (unsigned int x = 0; x < tile->GetWidth(); ++x) {
                // Tile channel 0 must hold band 3 and channel 1 band 1, following the {3, 1}
                // order.
                ASSERT_EQ(tile->GetValue(0, x, y), Pattern(it.GetX() + x, it.GetY() + y, 3));
                ASSERT_EQ(tile->GetValue(1, x, y), Pattern(it.GetX() + x, it.GetY() + y, 1));
            }
        // The summed tile areas equal the image area and there are exactly 6 tiles, so the tiles
        // neither overlap nor leave gaps.
        pixels += static_cast<unsigned long long>(tile->GetWidth()) * tile->GetHeight();
    }
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(pixels, 600u * 300u);
    auto found = reader.FindRaster(599, 299);
    // Tiles are indexed row by row: pixel (599, 299) lies in row 1, column 2, giving 1 * 3 + 2 =
    // 5.
    EXPECT_EQ(found.GetIndex(), 5u);
    // The last tile column starts at 2 * 256 = 512, so it is 600 - 512 = 88 pixels wide.
    EXPECT_EQ(found.GetWidth(), 600u - 512u);
    // A pixel outside the image gives End rather than throwing.
    EXPECT_TRUE(reader.FindRaster(600, 0) == reader.End());
}

TEST(RasterReader, BadInputGivesClearErrors) {
    TempDir dir;
    const std::string path = MakeImage(dir, "a.tif", ImageSpec());
    BasicReader reader(path);
    for (auto w : std::vector<std::vector<unsigned int>>{
             {0, 0, 0, 1}, {299, 0, 2, 1}, {0, 199, 1, 2}, {4000000000u, 0, 1, 1}}) {
        EXPECT_THAT(ThrownMessage<kestrel::DataException>(
                        [&] { delete reader.ReadWindow(w[0], w[1], w[2], w[3]); }),
                    HasSubstr("a.tif"))
            << w[0];
    }
    std::unique_ptr<IDataset> ds(GetRasterDataset(path));
    const std::string channel = ThrownMessage<kestrel::DataException>([&] {
        // Only 3 bands exist, so channel 4 must be refused with a message naming both the channel
        // and the channel count.
        delete GetRasterReader(ds.get(), {1, 4});
    });
    EXPECT_TRUE(Contains(channel, "Channel 4") && Contains(channel, "3 channels")) << channel;
    // A missing file already fails in the BasicReader constructor, before any read is attempted.
    EXPECT_THROW(BasicReader(dir.File("none.tif")), kestrel::FileNotFoundException);
    // A truncated file opens but cannot be read: the probe reports it with GDAL's reason.
    const std::string bytes = testsupport::ReadFile(path);
    // Keeping a third of the bytes leaves a header GDAL can still open while the pixel data is
    // gone.
    const std::string cut =
        testsupport::WriteFile(dir.File("cut.tif"), bytes.substr(0, bytes.size() / 3));
    const auto e = Thrown<kestrel::FileAccessException>([&] { delete GetRasterReader(cut); });
    // If nothing was thrown, comparing "" against the path fails the check instead of
    // dereferencing an empty result.
    EXPECT_EQ(e ? e->GetFileName() : "", cut);
}

// ---------------------------------------------------------------------------------------------
// Writers

namespace {

// Writes a 64 x 48 ortho (byte unless told) with CRS, geocoding and no-data 0, tile by tile.
void WriteOrtho(IRasterWriter& writer, DataType type = DataType::Byte) {
    // Size, type, CRS, geocoding, no-data and tile size are all set before Begin, since the tiles
    // handed out depend on them.
    writer.SetSize(64, 48);
    writer.SetDataType(type);
    const kestrel::ogc::cs::ICRS crs("EPSG:32632");
    writer.SetCRS(&crs);
    // NorthUp with 0.5 and 0.5 is read back later by GDAL as the geotransform {500000, 0.5, 0,
    // 4100000, 0, -0.5}.
    writer.SetGeocoding(kestrel::ogc::cs::GeocodingInfo::NorthUp(500000, 4100000, 0.5, 0.5));
    writer.SetNoDataValue(0);
    // 32 x 16 tiles over 64 x 48 give 2 columns by 3 rows, that is 6 tiles.
    writer.SetTileSize(32, 16);
    for (auto it = writer.Begin(); it != writer.End(); ++it) {
        std::unique_ptr<Raster> tile(*it);
        for (unsigned int c = 0; c < tile->GetChannelCount(); ++c)
            for (unsigned int y = 0; y < tile->GetHeight(); ++y)
                for (unsigned int x = 0; x < tile->GetWidth(); ++x)
                    tile->SetValue(c, x, y, Pattern(tile->GetX() + x, tile->GetY() + y, c + 1));
        writer.Write(*tile);
    }
}

}  // namespace

// Every file type FType2FormatName knows, written through the writer and read back by GDAL:
// the pixels (lossy formats aside), the CRS, the geotransform, and the no-data value or a mask.
// Formats of one channel get one; a few are refused, each with a message that says why.
TEST(RasterWriter, EveryFileTypeRoundTripsWithItsGeoreferencing) {
    // These types are written with the single channel list {1}; all others get {1, 2, 3}.
    const std::set<std::string> oneChannel{"gif", "asc", "xyz", "bt", "nc"};
    // For these types at least one read-back value must differ from Pattern, and for all others
    // none may.
    const std::set<std::string> lossy{"jpg", "jpeg", "webp", "jp2"};
    // Each value is a substring the exception text must contain when that type is refused.
    const std::map<std::string, std::string> refused{
        {"vrt", "only references"},  // holds no pixels of its own
        {"hdr", "header"},           // the data file's name is needed, not the header's
        {"mbtiles", "zoom level"},   // Web Mercator tiles only
        {"ntf", "geotransform"},     // corners in whole metres
        {"nitf", "geotransform"},
        {"rsw", "coordinate system"},   // GDAL's RMF writes another UTM zone
        {"xyz", "coordinate system"}};  // text without georeferencing
    GDALAllRegister();
    OGRSpatialReference utm;
    utm.importFromEPSG(32632);
    TempDir dir;
    for (const std::string& type : kestrel::core::KnownFileTypes()) {
        SCOPED_TRACE(type);
        const std::string format = kestrel::core::FType2FormatName(type);
        // "mem" has no file to read back, and formats whose driver is absent from this GDAL build
        // cannot be tested.
        if (type == "mem" || GetGDALDriverManager()->GetDriverByName(format.c_str()) == nullptr)
            continue;  // no file, or a driver this GDAL lacks
        const std::string path = dir.File("ortho." + type);
        const unsigned int channels = oneChannel.count(type) ? 1 : 3;
        try {
            std::unique_ptr<IRasterWriter> writer(GetRasterWriter(
                path, type,
                channels == 1 ? std::vector<unsigned int>{1} : std::vector<unsigned int>{1, 2, 3}));
            // bt is written as Int16 rather than Byte.
            WriteOrtho(*writer, type == "bt" ? DataType::Int16 : DataType::Byte);
            // Nothing may appear at the final path before Close, so a failed or abandoned write
            // never leaves a half-written file there.
            EXPECT_FALSE(std::filesystem::exists(path));
            writer->Close();
            // Reaching this point means Close succeeded, so the type must not be one of those
            // expected to be refused.
            EXPECT_EQ(refused.count(type), 0u) << "not refused";
        } catch (const kestrel::Exception& e) {
            const auto reason = refused.find(type);
            // A refusal counts only when the type is listed and the message contains its reason.
            // Any other exception fails the test.
            EXPECT_TRUE(reason != refused.end() &&
                        std::string(e.what()).find(reason->second) != std::string::npos)
                << e.what();
            continue;
        }
        std::unique_ptr<GDALDataset> ds(
            GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        ASSERT_TRUE(ds != nullptr);
        ASSERT_GE(ds->GetRasterCount(), static_cast<int>(channels));  // GeoPackage adds alpha
        EXPECT_TRUE(ds->GetSpatialRef() != nullptr && ds->GetSpatialRef()->IsSame(&utm));
        double gt[6] = {};
        // GDAL must find a geotransform, whether it is stored in the file or in a side file.
        EXPECT_EQ(ds->GetGeoTransform(gt), CE_None);
        EXPECT_EQ(std::vector<double>(gt, gt + 6),
                  (std::vector<double>{500000, 0.5, 0, 4100000, 0, -0.5}));
        GDALRasterBand* band = ds->GetRasterBand(1);
        int hasNoData = 0;
        const double noData = band->GetNoDataValue(&hasNoData);
        // Formats that cannot store a no-data value pass here if GDAL reports a mask for band 1
        // instead.
        EXPECT_TRUE((hasNoData && noData == 0) || band->GetMaskFlags() != GMF_ALL_VALID);
        std::vector<double> values(64 * 48);
        // Reading as Float64 makes a single comparison with Pattern work for both the Byte and the
        // Int16 outputs.
        ASSERT_EQ(band->RasterIO(GF_Read, 0, 0, 64, 48, values.data(), 64, 48, GDT_Float64, 0, 0,
                                 nullptr),
                  CE_None);
        int differ = 0;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x)
                differ += values[y * 64 + x] != Pattern(x, y, 1);
        EXPECT_EQ(differ > 0, lossy.count(type) > 0) << differ << " values differ";
    }
    // Nothing but the outputs (and their side files) is left in the directory.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp-"))) << entry.path();
}

// A COG: tiles of 512 (or as asked), lossless DEFLATE with a predictor unless a lossy method
// is asked for, averaged overviews, and the empty pixels in a mask rather than a no-data colour.
// Creation options the driver does not take are refused, naming them, before any file exists.
TEST(RasterWriter, CogIsTiledCompressedWithAveragedOverviewsAndAMask) {
    TempDir dir;
    const struct {
        std::string options;
        int block;
        std::string compression;
        bool predictor;
        bool overviews;
    } cases[] = {{"", 512, "DEFLATE", true, false},
                 {"BLOCKSIZE=128", 128, "DEFLATE", true, true},
                 {"BLOCKSIZE=128 COMPRESS=JPEG QUALITY=90", 128, "JPEG", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string path = dir.File("mosaic.tif");
        {
            // The options string is space-separated NAME=VALUE pairs handed to the named driver.
            BasicWriter writer(path, {1, 2, 3}, "COG", c.options);
            writer.SetSize(300, 200);
            writer.SetDataType(DataType::Byte);
            writer.SetNoDataValue(0);
            // After this, no-data pixels are stored in a mask, so GDAL later reports no no-data
            // value on the band and a per-dataset mask.
            writer.SetNoDataAsMask();
            // Starting from zeros leaves columns 0..15 equal to the no-data value 0.
            Raster raster(300, 200, 3, DataType::Byte, Raster::Initial::Zeros);
            for (unsigned int b = 0; b < 3; ++b)
                for (int y = 0; y < 200; ++y)
                    for (int x = 16; x < 300; ++x)  // the first 16 columns are empty
                        raster.SetValue(b, x, y, 1 + Pattern(x, y, b + 1));
            writer.Write(raster);
            writer.Close();
        }
        std::unique_ptr<GDALDataset> ds(
            GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        ASSERT_TRUE(ds != nullptr);
        const char* layout = ds->GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE");
        const char* compression = ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
        EXPECT_STREQ(layout, "COG");
        EXPECT_THAT(std::string(compression ? compression : ""), HasSubstr(c.compression));
        EXPECT_EQ(ds->GetMetadataItem("PREDICTOR", "IMAGE_STRUCTURE") != nullptr, c.predictor);
        GDALRasterBand* band = ds->GetRasterBand(1);
        int w = 0, h = 0, hasNoData = 0;
        band->GetBlockSize(&w, &h);
        EXPECT_EQ(w, c.block);
        band->GetNoDataValue(&hasNoData);
        EXPECT_FALSE(hasNoData);
        EXPECT_EQ(band->GetMaskFlags(), GMF_PER_DATASET);
        GByte mask[2] = {};
        // Pixels 15 and 16 of row 10 straddle the edge of the empty columns, so the mask must read
        // 0 then 255.
        ASSERT_EQ(band->GetMaskBand()->RasterIO(GF_Read, 15, 10, 2, 1, mask, 2, 1, GDT_Byte, 0, 0,
                                                nullptr),
                  CE_None);
        EXPECT_EQ(mask[0], 0);
        EXPECT_EQ(mask[1], 255);
        // In the cases table, a 512 block covers the whole 300 x 200 image and there are no
        // overviews, while 128 blocks come with overviews.
        EXPECT_EQ(band->GetOverviewCount() > 0, c.overviews);
        // Only the lossless case is checked, since JPEG alters the values being averaged.
        if (c.overviews && c.compression == "DEFLATE") {
            // Averaged: the overview pixel is the mean of the four it covers (none of them).
            GByte reduced = 0;
            // Overview pixel (12, 5) covers full-resolution x 24..25 and y 10..11. Those hold 98,
            // 105, 111 and 118, whose sum 432 gives a mean of 108. The 0.51 tolerance allows for
            // rounding to a byte.
            ASSERT_EQ(band->GetOverview(0)->RasterIO(GF_Read, 12, 5, 1, 1, &reduced, 1, 1,
                                                     GDT_Byte, 0, 0, nullptr),
                      CE_None);
            double sum = 0;
            for (int y = 10; y < 12; ++y)
                for (int x = 24; x < 26; ++x)
                    sum += 1 + Pattern(x, y, 1);
            EXPECT_NEAR(reduced, sum / 4, 0.51);
        }
    }

    const struct {
        std::string format;
        std::string option;
        std::string message;
    } refused[] = {{"COG", "FOO=BAR", "does not support creation option FOO"},
                   {"COG", "COMPRESS=ZIP", "ZIP"},
                   {"COG", "QUALITY", "NAME=VALUE"},
                   {"GTiff", "BLOCKSIZE=128", "does not support creation option BLOCKSIZE"},
                   {"COG", "BLOCKSIZE=16", "should be >= 128"}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.option);
        if (const auto e = Thrown<kestrel::ParameterException>([&] {
                // BIGTIFF=IF_SAFER comes first and is accepted, so the exception's value must be
                // the second option alone. "QUALITY" has no "=", which is why its message asks for
                // NAME=VALUE.
                BasicWriter(dir.File("refused.tif"), {1}, r.format, "BIGTIFF=IF_SAFER " + r.option);
            })) {
            EXPECT_EQ(e->GetValue(), r.option);
            EXPECT_TRUE(Contains(e->what(), r.message) && Contains(e->what(), r.format + " driver"))
                << e->what();
        }
        // Options are checked before anything is created, so no file exists at the refused path.
        EXPECT_FALSE(std::filesystem::exists(dir.File("refused.tif")));
    }
}

// The mask leaves out exactly the pixels that are no data in every channel, whatever the data
// type (NaN included); a channel without a no-data value makes every pixel valid.
TEST(RasterWriter, MaskLeavesOutThePixelsThatAreNoDataInEveryChannel) {
    TempDir dir;
    // NaN never compares equal to itself, so the Float32 case shows that NaN pixels are still
    // recognised as no data.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        DataType type;
        double noData;
        unsigned int channelsWithNoData;
    } cases[] = {{DataType::Byte, 0, 3},      {DataType::UInt16, 65535, 3},
                 {DataType::Int16, -1, 3},    {DataType::Int32, -9999, 3},
                 {DataType::Float32, nan, 3}, {DataType::Float64, -1e30, 3},
                 {DataType::Byte, 0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.type)) + " " + std::to_string(c.noData) +
                     " in " + std::to_string(c.channelsWithNoData) + " channels");
        const std::string path = dir.File("masked.tif");
        const int width = 40, height = 24;
        // Pixels where x + y is a multiple of 5 are no data in all three channels. For example (0,
        // 0) and (2, 3) are, and (1, 3) is not.
        auto empty = [](int x, int y) { return (x + y) % 5 == 0; };
        {
            BasicWriter writer(path, {1, 2, 3}, "GTiff", "");
            writer.SetSize(width, height);
            writer.SetDataType(c.type);
            // Only the first channelsWithNoData channels get a no-data value. In the last case
            // channel 3 has none, so no pixel can be left out.
            for (unsigned int b = 0; b < c.channelsWithNoData; ++b)
                writer.SetNoDataValue(b, c.noData);
            writer.SetNoDataAsMask();
            Raster raster(width, height, 3, c.type);
            for (unsigned int b = 0; b < 3; ++b)
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x) {
                        // The first channel alone is no data in every seventh column.
                        const bool none = empty(x, y) || (b == 0 && x % 7 == 0);
                        raster.SetValue(b, x, y, none ? c.noData : 1 + Pattern(x, y, b + 1));
                    }
            writer.Write(raster);
            writer.Close();
        }
        std::unique_ptr<GDALDataset> ds(
            GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        ASSERT_TRUE(ds != nullptr);
        const std::vector<GByte> mask =
            testsupport::ReadBytes(*ds->GetRasterBand(1)->GetMaskBand());
        ASSERT_EQ(mask.size(), static_cast<std::size_t>(width) * height);
        int wrong = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                wrong +=
                    mask[y * width + x] != (empty(x, y) && c.channelsWithNoData == 3 ? 0 : 255);
        EXPECT_EQ(wrong, 0);
    }
}

TEST(RasterWriter, WithoutCloseTheFinalNameIsUntouched) {
    TempDir dir;
    const std::string path = dir.File("ortho.tif");
    testsupport::WriteFile(path, "previous");
    // Both types go through the same path and are tested against one existing file, each writer
    // being destroyed without Close.
    for (const char* type : {"tif", "cog"}) {
        std::unique_ptr<IRasterWriter> writer(GetRasterWriter(path, type, {1, 2, 3}));
        WriteOrtho(*writer);
    }
    // The earlier file keeps its content, and being the only entry in the directory shows that no
    // temporary files were left behind either.
    EXPECT_EQ(testsupport::ReadFile(path), "previous");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              1);
}

// A dataset with side files (a PNG's .aux.xml with its CRS, its world file) is published whole:
// a rename that fails half-way puts the older dataset back and leaves no temporary; a side file
// the newer dataset does not have goes.
TEST(RasterWriter, SideFilesArePublishedWithTheirDatasetOrNotAtAll) {
    TempDir dir;
    const std::string png = dir.File("ortho.png");
    // Each call writes the full ortho and closes, publishing the PNG together with whatever side
    // files the options produce.
    auto write = [&](const char* options) {
        BasicWriter writer(png, {1, 2, 3}, "PNG", options);
        WriteOrtho(writer);
        writer.Close();
    };
    auto files = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            names.insert(entry.path().filename().string());
        return names;
    };
    // Without a world file the PNG dataset consists of the image and its .aux.xml only; their
    // bytes are kept for comparison afterwards.
    write("WORLDFILE=NO");
    const std::string image = testsupport::ReadFile(png);
    const std::string aux = testsupport::ReadFile(png + ".aux.xml");
    ASSERT_EQ(files(), (std::set<std::string>{"ortho.png", "ortho.png.aux.xml"}));

    // The world file's name is taken by a directory: its rename fails.
    std::filesystem::create_directories(dir.Path() / "ortho.wld" / "inside");
    if (const auto e = Thrown<kestrel::FileAccessException>([&] { write("WORLDFILE=YES"); })) {
        // The error names the dataset's main file, and its text names the side file that could not
        // be put in place.
        EXPECT_EQ(e->GetFileName(), png);
        EXPECT_THAT(e->what(), HasSubstr("ortho.wld"));
    }
    // ortho.wld in this list is the blocking directory; the PNG and its .aux.xml must keep their
    // earlier bytes.
    EXPECT_EQ(files(), (std::set<std::string>{"ortho.png", "ortho.png.aux.xml", "ortho.wld"}));
    EXPECT_EQ(testsupport::ReadFile(png), image);
    EXPECT_EQ(testsupport::ReadFile(png + ".aux.xml"), aux);

    std::filesystem::remove_all(dir.Path() / "ortho.wld");
    write("WORLDFILE=YES");
    EXPECT_EQ(files(), (std::set<std::string>{"ortho.png", "ortho.png.aux.xml", "ortho.wld"}));
    // Writing again without a world file must remove the .wld the previous dataset left behind.
    write("WORLDFILE=NO");
    EXPECT_EQ(files(), (std::set<std::string>{"ortho.png", "ortho.png.aux.xml"}));
}

TEST(RasterWriter, FailuresNameTheFileAndLeaveNothing) {
    TempDir dir;
    // A directory that cannot be written (skipped where permissions do not apply, as for root).
    const auto locked = dir.Path() / "locked";
    std::filesystem::create_directory(locked);
    // The owner may list and enter the directory but not create files in it.
    std::filesystem::permissions(
        locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // If the probe file can still be written, permissions are not enforced for this user, so the
    // check is skipped and the probe removed.
    if (!testsupport::WriteFile((locked / "probe").string(), "x").empty() &&
        std::filesystem::exists(locked / "probe")) {
        std::filesystem::remove(locked / "probe");
    } else {
        const std::string path = (locked / "ortho.tif").string();
        std::unique_ptr<IRasterWriter> writer(GetRasterWriter(path, "tif", {1}));
        writer->SetSize(16, 16);
        writer->SetDataType(DataType::Byte);
        // The failure must come from Create and be reported as CreateFailed, naming the target
        // path.
        if (const auto e = Thrown<kestrel::FileAccessException>([&] { writer->Create(); })) {
            EXPECT_EQ(e->GetFileName(), path);
            EXPECT_EQ(e->GetType(), kestrel::FileAccessException::CreateFailed);
        }
    }
    // Write permission is given back so that the directory can be examined and removed.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    // PNG cannot hold floating-point values: the copy on close fails, and no file is left.
    const std::string png = dir.File("ortho.png");
    {
        std::unique_ptr<IRasterWriter> writer(GetRasterWriter(png, "png", {1}));
        writer->SetSize(16, 16);
        // Create is never called here; Close alone must attempt the PNG output and report its
        // failure.
        writer->SetDataType(DataType::Float64);
        const auto e = Thrown<kestrel::FileAccessException>([&] { writer->Close(); });
        EXPECT_EQ(e ? e->GetFileName() : "", png);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path() / "locked"));
    std::filesystem::remove(dir.Path() / "locked");
    // After locked is removed, an empty directory shows that the failed PNG left nothing behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    // A directory that does not exist.
    EXPECT_THAT(ThrownMessage<kestrel::FileAccessException>([&] {
                    std::unique_ptr<IRasterWriter> writer(
                        GetRasterWriter(dir.File("no/such/dir/o.tif"), "tif", {1}));
                    writer->SetSize(16, 16);
                    writer->SetDataType(DataType::Byte);
                    // The missing parent directory makes Create fail, and the message must contain
                    // the requested path.
                    writer->Create();
                }),
                HasSubstr("no/such/dir/o.tif"));
    // Unknown types and formats.
    if (const auto e = Thrown<kestrel::ParameterException>(
            [&] { delete GetRasterWriter(dir.File("a.xyz1"), "xyz1", {1}); })) {
        // An unknown type is reported as Unsupported, with the type as the value and the accepted
        // types, gpkg among them, as the expected text.
        EXPECT_EQ(e->GetType(), kestrel::ParameterException::Unsupported);
        EXPECT_EQ(e->GetValue(), "xyz1");
        EXPECT_THAT(e->GetExpected(), HasSubstr("gpkg"));
    }
}

// ---------------------------------------------------------------------------------------------
// What the utility functions pass to the raster components

namespace {

// Records the raster components' calls as texts, in order.
class Recorder : public kestrel::datasources::RasterIOObserver {
  public:
    void ReaderCreated(const IRasterReader* reader, const std::string& /*path*/,
                       const std::vector<unsigned int>& channels) override {
        Add("reader " + Channels(channels), reader);
    }
    void WindowRead(const IRasterReader* reader, unsigned int x, unsigned int y, unsigned int w,
                    unsigned int h, const Raster* result) override {
        Add("read " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," +
                std::to_string(h),
            reader);
        lastRead = result;
    }
    void WriterCreated(const IRasterWriter* writer, const std::string& /*path*/,
                       const std::vector<unsigned int>& channels, const std::string& format,
                       const std::string& options) override {
        Add("writer " + Channels(channels) + " " + format + " [" + options + "]", writer);
    }
    void FormatNameLookedUp(const std::string& fileType, const std::string& format) override {
        Add("lookup " + fileType + " " + format, nullptr);
    }
    void RasterDeleted(const Raster* raster) override {
        if (raster == lastRead)
            Add("deleted the read raster", nullptr);
    }

    // events and subjects grow together: subjects[i] is the reader or writer behind events[i], or
    // null for lookups and deletions.
    std::vector<std::string> events;
    std::vector<const void*> subjects;
    // Holds the raster from the latest WindowRead, so RasterDeleted records the deletion of that
    // raster only.
    const Raster* lastRead = nullptr;

  private:
    // Formats a channel list such as {2, 3} as "{2,3}", and an empty list as "{}".
    static std::string Channels(const std::vector<unsigned int>& channels) {
        std::string text;
        for (unsigned int c : channels)
            text += (text.empty() ? "" : ",") + std::to_string(c);
        return "{" + text + "}";
    }
    void Add(const std::string& event, const void* subject) {
        events.push_back(event);
        subjects.push_back(subject);
    }
};

}  // namespace

TEST(RasterUtils, ReadersAreProbedOnceAtTheFirstPixelAndTheProbeIsDeleted) {
    TempDir dir;
    const std::string path = MakeImage(dir, "a.tif", ImageSpec());
    std::unique_ptr<IDataset> ds(GetRasterDataset(path));
    auto recorder = std::make_shared<Recorder>();
    // The recorder sees the raster components' calls only while this object is in scope.
    kestrel::datasources::ScopedRasterIOObserver scope(recorder);
    std::unique_ptr<IRasterReader> onFile(GetRasterReader(path));
    std::unique_ptr<IRasterReader> onDataset(GetRasterReader(ds.get(), {2, 3}));
    // Each reader does exactly one 1 x 1 read at (0, 0) and deletes that raster before the next
    // reader is created. The reader on a path covers all three channels.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{
                                    "reader {1,2,3}", "read 0,0,1,1", "deleted the read raster",
                                    "reader {2,3}", "read 0,0,1,1", "deleted the read raster"}));
    // Index 1 and index 4 are the two reads, so the probe read is made by the very reader that is
    // returned.
    EXPECT_EQ(recorder->subjects[1], onFile.get());
    EXPECT_EQ(recorder->subjects[4], onDataset.get());
}

TEST(RasterUtils, WritersGetTheFormatNameFirstAndNoProbe) {
    TempDir dir;
    auto recorder = std::make_shared<Recorder>();
    kestrel::datasources::ScopedRasterIOObserver scope(recorder);
    std::unique_ptr<IRasterWriter> typed(GetRasterWriter(dir.File("o.tif"), "TIF", {1, 2}));
    std::unique_ptr<IRasterWriter> plain(GetRasterWriter(dir.File("p.tif")));
    // "TIF" in upper case is looked up once before its writer is made. The writer made without a
    // type triggers no lookup, and its empty format leaves two spaces in the text.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{
                                    "lookup TIF GTiff", "writer {1,2} GTiff []", "writer {}  []"}));
    // The untyped writer still reports GTiff as its format, even though no lookup was recorded for
    // it.
    EXPECT_EQ(dynamic_cast<BasicWriter*>(plain.get())->GetFormatName(), "GTiff");
}

TEST(RasterUtils, FileTypesNameGdalFormats) {
    // Type names match regardless of case, and a GDAL format name such as GTiff or SAGA is
    // accepted as a type too.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"tif", "GTiff"}, {"TIFF", "GTiff"},  {"cog", "COG"},       {"vrt", "VRT"},
        {"img", "HFA"},   {"Gpkg", "GPKG"},   {"png", "PNG"},       {"jpg", "JPEG"},
        {"JPEG", "JPEG"}, {"hdr", "ENVI"},    {"envi", "ENVI"},     {"ntf", "NITF"},
        {"mem", "MEM"},   {"GTiff", "GTiff"}, {"netcdf", "netCDF"}, {"SAGA", "SAGA"}};
    for (const auto& [type, format] : table)
        EXPECT_EQ(kestrel::core::FType2FormatName(type), format) << type;
    // COG shares the tif extension with GTiff, and MEM has no extension because it writes no file.
    const std::vector<std::pair<std::string, std::string>> extensions = {
        {"GTiff", "tif"}, {"COG", "tif"}, {"HFA", "img"}, {"GPKG", "gpkg"},
        {"PNG", "png"},   {"JPEG", "jpg"}, {"MEM", ""}};
    for (const auto& [format, extension] : extensions)
        EXPECT_EQ(kestrel::core::FileExtension(format), extension) << format;
    for (const std::string& type :
         std::vector<std::string>{"", "tiff2", "ESRI Shapefile", std::string("tif\0x", 5)}) {
        if (const auto e = Thrown<kestrel::ParameterException>(
                [&] { kestrel::core::FType2FormatName(type); }, type)) {
            EXPECT_EQ(e->GetType(), kestrel::ParameterException::Unsupported);
            EXPECT_EQ(e->GetValue(), type);
            EXPECT_THAT(e->what(), HasSubstr("tif, tiff"));
        }
    }
}

TEST(RasterUtils, SourceAndOrthoChannelsOfOneDataType) {
    TempDir dir;
    // The bands are Byte, UInt16 and Byte, so channels 1 and 3 share a type and channel 2 does
    // not.
    std::unique_ptr<IDataset> ds(GetRasterDataset(MakeTypedBands(dir, {GDT_Byte, GDT_UInt16, GDT_Byte})));
    std::vector<unsigned int> src{9};
    std::vector<unsigned int> ortho{8, 7};
    // The output vectors are replaced, not appended to: their earlier contents {9} and {8, 7} are
    // gone afterwards.
    GetSrcOrthoChans(ds.get(), {3, 1}, src, ortho);
    EXPECT_EQ(src, (std::vector<unsigned int>{3, 1}));
    // Ortho channels are numbered 1..n in the order the source channels were given.
    EXPECT_EQ(ortho, (std::vector<unsigned int>{1, 2}));
    if (const auto e = Thrown<kestrel::DataException>([&] {
            // Channels 1 and 2 are Byte and UInt16, so the call throws and, as checked below,
            // leaves src and ortho as they were.
            GetSrcOrthoChans(ds.get(), {1, 2}, src, ortho);
        })) {
        EXPECT_EQ(e->GetErrorMessage(),
                  "All channels must belong to the same datatype, but 2 data types are found.");
        EXPECT_EQ(e->GetSourceFile(), "utils.cpp");
    }
    EXPECT_EQ(src, (std::vector<unsigned int>{3, 1}));
    EXPECT_EQ(ortho, (std::vector<unsigned int>{1, 2}));
    // GetChanGroups itself: groups by type in order, an empty list for every channel, ortho
    // channels numbered in the group or across the list.
    std::vector<SrcChanInfo> infos;
    std::vector<ChanGroup> groups;
    // An empty channel list means all channels. Groups form in order of first appearance, giving
    // Byte {1, 3} and then UInt16 {2}.
    GetChanGroups("", {}, ds.get(), infos, groups, false);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].srcChans, (std::vector<unsigned int>{1, 3}));
    EXPECT_EQ(groups[0].orthoChans, (std::vector<unsigned int>{1, 2}));
    EXPECT_EQ(groups[1].srcChans, (std::vector<unsigned int>{2}));
    EXPECT_EQ(groups[1].dataType, DataType::UInt16);
    // infos holds one entry per channel of the dataset, whatever the grouping.
    EXPECT_EQ(infos.size(), 3u);
    // With the order {2, 1, 3}, group 0 is UInt16 {2} and group 1 is Byte {1, 3}. The final true
    // numbers ortho channels by position in the whole list, so group 1 gets {2, 3}.
    GetChanGroups("", {2, 1, 3}, ds.get(), infos, groups, true);
    EXPECT_EQ(groups[1].orthoChans, (std::vector<unsigned int>{2, 3}));
    const std::string zero = ThrownMessage<kestrel::DataException>([&] {
        // Channels are numbered from 1, so 0 is refused just like a channel past the last one.
        GetSrcOrthoChans(ds.get(), {1, 0}, src, ortho);
    });
    EXPECT_TRUE(Contains(zero, "Channel 0") && Contains(zero, "3 channels")) << zero;
}

TEST(RasterUtils, DiskIdIsTheDeviceOfTheFile) {
    TempDir dir;
    const std::string a = testsupport::WriteFile(dir.File("a.txt"), "a");
    const std::string b = testsupport::WriteFile(dir.File("b.txt"), "b");
    // Two files in the same directory share a nonzero id, while a missing path and an empty path
    // both give 0.
    EXPECT_NE(GetDiskId(a), 0u);
    EXPECT_EQ(GetDiskId(a), GetDiskId(b));
    EXPECT_EQ(GetDiskId(dir.File("missing.txt")), 0u);
    EXPECT_EQ(GetDiskId(""), 0u);
}

#if !defined(_WIN32)
// A disk that fills up while the ortho is written (a file size limit stands in for it): the
// failure is reported with the file's name and nothing is left under either name.
TEST(RasterWriter, DiskFullLeavesNoPartialFile) {
    TempDir dir;
    const std::string path = dir.File("big.tif");
    rlimit before{};
    // The current limits are kept so that both the limit and the signal handler can be restored
    // afterwards.
    getrlimit(RLIMIT_FSIZE, &before);
    // Ignoring SIGXFSZ turns a write past the limit into a failed write instead of killing the
    // test process.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before;
    // 200000 bytes is well below the 512 x 512 x 3 = 786432 bytes of uncompressed pixels, so the
    // write has to run out of room.
    limit.rlim_cur = 200000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    bool failed = false;
    try {
        std::unique_ptr<IRasterWriter> writer(
            new BasicWriter(path, {1, 2, 3}, "GTiff", "COMPRESS=NONE"));
        writer->SetSize(512, 512);
        writer->SetDataType(DataType::Byte);
        Raster tile(512, 512, 3, DataType::Byte);
        tile.Fill(7);
        writer->WriteWindow(tile, 0, 0);
        writer->Close();
    } catch (const kestrel::FileAccessException& e) {
        failed = true;
        EXPECT_EQ(e.GetFileName(), path);
    }
    // The limit and handler are restored before any EXPECT, so later tests run without the file
    // size limit.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(failed);
    // Neither the final file nor a temporary may remain after the failure.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}
#endif

// A writer reads back what it has written before it is closed: a window of whole blocks (read
// past GDAL's block cache) as well as any other window.
TEST(RasterWriter, ReadsBackWhatItWroteBeforeClosing) {
    TempDir dir;
    BasicWriter writer(dir.File("written.tif"), {1, 2, 3}, "GTiff", "");
    writer.SetSize(300, 280);
    writer.SetDataType(DataType::Byte);
    // The file has to exist before GetRaster can report the first block.
    writer.Create();
    const std::unique_ptr<Raster> block(
        writer.GetRaster(0));  // the first block, as the file has it
    for (const auto& [x, y, width, height] : std::vector<std::array<unsigned int, 4>>{
             {0, 0, block->GetWidth(), block->GetHeight()}, {7, 5, 100, 60}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        Raster raster(width, height, 3, DataType::Byte);
        for (unsigned int b = 0; b < 3; ++b)
            for (unsigned int j = 0; j < height; ++j)
                for (unsigned int i = 0; i < width; ++i)
                    raster.SetValue(b, i, j, 1 + Pattern(x + i, y + j, b + 1));
        writer.WriteWindow(raster, x, y);
        // The read comes straight after the write with no Close in between, and it must return
        // every written value unchanged.
        const std::unique_ptr<Raster> back(writer.ReadWindow(x, y, width, height));
        int differ = 0;
        for (unsigned int b = 0; b < 3; ++b)
            for (unsigned int j = 0; j < height; ++j)
                for (unsigned int i = 0; i < width; ++i)
                    differ += back->GetValue(b, i, j) != raster.GetValue(b, i, j);
        EXPECT_EQ(differ, 0);
    }
    writer.Close();
}
