// Footprints written as vector layers: the call sequence, and the files on OGR (ogrinfo as the
// oracle).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <kestrel/exception.h>
#include <kestrel/vectorfile.h>
#include <silvan/utils.h>

#include "program.h"
#include "rasterread.h"

using kestrel::tin::Polygon;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::TempDir;

namespace {

// Each point cycles through the four corners of a 100 m square, so the ring is left open: 4 points
// give the corners once, and 3 points drop the last corner, giving corners 0, 1 and 2.
std::unique_ptr<Polygon<double>> Square(unsigned int points = 4) {
    const point2_t<double> corners[] = {
        {514700, 5033700}, {514800, 5033700}, {514800, 5033800}, {514700, 5033800}};
    auto* array = new point2_t<double>[points];
    for (unsigned int i = 0; i < points; ++i)
        array[i] = corners[i % 4];
    return std::make_unique<Polygon<double>>(array, points);
}

// A GeoPackage holding a small ortho raster in UTM 32N.
std::string OrthoGeoPackage(const TempDir& dir, const std::string& name) {
    GDALAllRegister();
    const std::string path = dir.File(name);
    GDALDriver* gpkg = GetGDALDriverManager()->GetDriverByName("GPKG");
    // A 16 x 16 single-band Byte raster. With 10 m pixels from 514700, 5033860, it covers x 514700
    // to 514860 and y 5033700 to 5033860, which contains the square.
    std::unique_ptr<GDALDataset> ds(gpkg->Create(path.c_str(), 16, 16, 1, GDT_Byte, nullptr));
    double gt[6] = {514700, 10, 0, 5033860, 0, -10};
    ds->SetGeoTransform(gt);
    OGRSpatialReference utm;
    // EPSG 32632 is WGS 84 / UTM zone 32N, which the layer check later looks for in ogrinfo's
    // output.
    utm.importFromEPSG(32632);
    ds->SetSpatialRef(&utm);
    // 256 = 16 x 16 zeros, so every pixel of the band is written.
    std::vector<unsigned char> zeros(256, 0);
    EXPECT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 16, 16, zeros.data(), 16, 16, GDT_Byte,
                                             0, 0),
              CE_None);
    return path;
}

// Records the vector-file calls; optionally fails one of them.
class RecordingVectorFiles final : public kestrel::vectorfile::VectorFileImpl {
  public:
    // These empty subclasses exist only to give the recorder distinct objects whose addresses it
    // hands out, so later calls can show whether they got the same handles back ("file" and
    // "layer") or something else ("?").
    struct File : GDBFile {};
    struct Layer : GDBLayer_t {};

    // Every call in order, as text. The failing call is included, because it is recorded before it
    // throws.
    std::vector<std::string> calls;
    std::vector<GDBVertex> vertices;
    std::string failAt;

    GDBFile* Open(const char* path, const char* mode) override {
        Note("Open " + std::string(path) + " " + mode);
        return &file;
    }
    GDBLayer_t* CreateLayer(GDBFile* f, const char* a, const char* b, const char* c) override {
        Note(std::string("CreateLayer ") + (f == &file ? "file" : "?") + " " + a + "|" + b + "|" +
             c);
        return &layer;
    }
    int AddField(GDBLayer_t* l, const char* name, int type, GDBField* definition) override {
        Note(std::string("AddField ") + (l == &layer ? "layer" : "?") + " " + name + " " +
             std::to_string(type) + (definition == nullptr ? " null" : " defn"));
        // The field index 7 must come back in SetValueString's field argument, which shows that
        // the caller passes on what AddField returned.
        return 7;
    }
    int CreateShape(GDBLayer_t*, int id) override {
        Note("CreateShape " + std::to_string(id));
        // The shape id 3 must reappear in SetVertices and SetValueString, even though CreateShape
        // was asked for -1.
        return 3;
    }
    void SetVertices(GDBLayer_t*, int shape, int count, GDBVertex* v, int* parts) override {
        Note("SetVertices " + std::to_string(shape) + " " + std::to_string(count) +
             (parts == nullptr ? " null" : " parts"));
        // Keeps a copy of the count vertices, so the closing vertex and the z values can be
        // checked after the call.
        vertices.assign(v, v + count);
    }
    void SetValueString(GDBLayer_t*, int shape, int field, const char* value) override {
        Note("SetValueString " + std::to_string(shape) + " " + std::to_string(field) + " " + value);
    }
    // Close skips Note, so it never throws and is always recorded. This lets the failure test
    // check that the file is closed last.
    void Close(GDBFile* f) override { calls.push_back(f == &file ? "Close file" : "Close ?"); }

  private:
    void Note(const std::string& call) {
        calls.push_back(call);
        // rfind(failAt, 0) == 0 is a prefix test. For example, failAt "SetVertices" matches
        // "SetVertices 3 5 null". An empty failAt never fails.
        if (!failAt.empty() && call.rfind(failAt, 0) == 0)
            KESTREL_THROW(kestrel::DataException, "refused by the test");
    }
    File file;
    Layer layer;
};

}  // namespace

TEST(WriteSceneFootprint, CallsTheVectorFileFunctionsInOrderWithTheRingClosed) {
    auto files = std::make_shared<RecordingVectorFiles>();
    // WriteSceneFootprint's calls land in the recorder while this object lives, as the expected
    // call list below shows.
    kestrel::vectorfile::ScopedVectorFileImpl scoped(files);
    WriteSceneFootprint("d:\\orthos/scene.gpkg", Square().get());
    // The file is opened with mode r+. SetVertices gets 5 vertices for the 4 corners, because the
    // ring is closed. The name value is the part of the path after the last '/', so
    // "d:\\orthos/scene.gpkg" gives "scene.gpkg".
    const std::vector<std::string> expected = {"Open d:\\orthos/scene.gpkg r+",
                                               "CreateLayer file Ortho|Footprint|",
                                               "AddField layer Name 3 null",
                                               "CreateShape -1",
                                               "SetVertices 3 5 null",
                                               "SetValueString 3 7 scene.gpkg",
                                               "Close file"};
    EXPECT_EQ(files->calls, expected);
    ASSERT_EQ(files->vertices.size(), 5u);
    // The fifth vertex repeats the first, which closes the ring.
    EXPECT_EQ(files->vertices[4].x, files->vertices[0].x);
    EXPECT_EQ(files->vertices[4].y, files->vertices[0].y);
    for (const GDBVertex& v : files->vertices)
        EXPECT_EQ(v.z, 0.0);
}

TEST(WriteSceneFootprint, ClosesTheFileWhenACallFailsAndOpensNothingBelowFourPoints) {
    auto files = std::make_shared<RecordingVectorFiles>();
    kestrel::vectorfile::ScopedVectorFileImpl scoped(files);
    // With three points, the call neither opens anything nor throws.
    WriteSceneFootprint("scene.gpkg", Square(3).get());
    EXPECT_TRUE(files->calls.empty());

    // The refused SetVertices throws, yet "Close file" is still the last call recorded.
    files->failAt = "SetVertices";
    EXPECT_THROW(WriteSceneFootprint("scene.gpkg", Square().get()), kestrel::DataException);
    ASSERT_FALSE(files->calls.empty());
    EXPECT_EQ(files->calls.back(), "Close file");

    // A null polygon is refused with a DataException, not ignored.
    EXPECT_THROW(WriteSceneFootprint("scene.gpkg", nullptr), kestrel::DataException);
}

// Two calls on a GeoPackage holding the ortho leave two footprint layers in the raster's CRS,
// each with one closed polygon of numPoints + 1 vertices at z = 0 named after the file.
TEST(WriteSceneFootprint, AddsOneLayerPerCallToAGeoPackage) {
    TempDir dir;
    const std::string path = OrthoGeoPackage(dir, "scene.gpkg");
    // The second call on the same file must add a layer, not replace the first one.
    WriteSceneFootprint(path, Square().get());
    WriteSceneFootprint(path, Square().get());
    const std::string layers = RunCommand("ogrinfo -q " + path);
    // ogrinfo numbers the layers, so the two footprints appear as 1 and 2. The second name gets
    // the suffix _2.
    EXPECT_THAT(layers, HasSubstr("1: Footprint (3D Polygon)"));
    EXPECT_THAT(layers, HasSubstr("2: Footprint_2 (3D Polygon)"));
    for (const char* layer : {"Footprint", "Footprint_2"}) {
        const std::string info = RunCommand("ogrinfo -al " + path + " " + layer);
        EXPECT_THAT(info, HasSubstr("Feature Count: 1"));
        EXPECT_THAT(info, HasSubstr("UTM zone 32N"));
        EXPECT_THAT(info, HasSubstr("Name (String) = scene.gpkg"));
        EXPECT_THAT(info,
                    HasSubstr("POLYGON Z ((514700 5033700 0,514800 5033700 0,514800 5033800 0,"
                              "514700 5033800 0,514700 5033700 0))"));
    }
}

// A GeoTIFF cannot hold vector layers: the call reports it, naming the file and the reason,
// and leaves the file as it was. So does a missing file.
TEST(WriteSceneFootprint, RefusesAFileThatCannotHoldLayersAndLeavesItUnchanged) {
    TempDir dir;
    const std::string tif = testsupport::WriteBlankRaster(dir.File("ortho.tif"), 16, 16);
    const std::string before = ReadFile(tif);
    // The existing GeoTIFF and a path to a file that does not exist go through the same checks.
    // Only the expected reason in the message differs.
    for (const std::string& path : {tif, dir.File("missing.gpkg")}) {
        if (const auto e = testsupport::Thrown<kestrel::FileAccessException>(
                [&] { WriteSceneFootprint(path, Square().get()); }, path)) {
            EXPECT_EQ(e->GetFileName(), path);
            EXPECT_TRUE(testsupport::Contains(e->what(), path) &&
                        testsupport::Contains(e->what(), path == tif ? "cannot hold vector layers"
                                                                     : "no such file or directory"))
                << e->what();
        }
    }
    // The GeoTIFF's bytes are identical after the refused call, and the missing path has not been
    // created.
    EXPECT_EQ(ReadFile(tif), before);
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing.gpkg")));
}

// In a Shapefile directory each layer is a file of its own: the second call must not
// overwrite the first one's.
TEST(WriteSceneFootprint, AddsOneShapefilePerCallToADirectory) {
    TempDir dir;
    GDALAllRegister();
    {
        // Makes the directory a Shapefile datasource that already holds one layer, so the
        // footprints are added next to an existing layer.
        std::unique_ptr<GDALDataset> ds(
            GetGDALDriverManager()
                ->GetDriverByName("ESRI Shapefile")
                ->Create(dir.Path().string().c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        ASSERT_NE(ds->CreateLayer("roads", nullptr, wkbLineString), nullptr);
    }
    WriteSceneFootprint(dir.Path().string(), Square().get());
    WriteSceneFootprint(dir.Path().string(), Square().get());
    // Each call leaves its own .shp file holding one feature, which shows that the second
    // footprint did not overwrite the first.
    for (const char* name : {"Footprint.shp", "Footprint_2.shp"}) {
        const std::string info = RunCommand("ogrinfo -al -so " + dir.File(name));
        EXPECT_THAT(info, HasSubstr("Feature Count: 1")) << name;
    }
}
