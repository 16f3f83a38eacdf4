// Surface models whatever the data: TIN lookups on a clean TIN of 250 x 250 points beside the
// same TIN with one point 10,000 km away and beside a TIN of long slivers; and the height range
// of every 256 x 256-post tile of a 4,000 x 4,000 DEM from the range query (first and second
// pass) beside the heights of all its posts.
//
// usage: bench_surface
#include <kestrel/dem.h>
#include <kestrel/tin.h>

#include "support.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

namespace {

// Wall-clock seconds since start, read from the monotonic steady clock so that changes to the
// system time do not distort the timings.
double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A smooth synthetic terrain shared by the TIN points, the sliver vertices and the DEM posts. Its
// heights stay between 260 and 340; for example, Ground(0, y) is 300 for any y because sin(0) is
// 0.
double Ground(double x, double y) {
    return 300 + 40 * std::sin(x * 0.01) * std::cos(y * 0.013);
}

// A layer of points or triangles in a new GeoPackage.
void WriteTin(const std::string& path, bool outlier, bool slivers) {
    // The zero sizes and GDT_Unknown ask the GPKG driver for a dataset with no raster, only the
    // vector layer made below.
    GDALDatasetUniquePtr ds(GetGDALDriverManager()->GetDriverByName("GPKG")->Create(
        path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    OGRSpatialReference srs;
    srs.SetFromUserInput("EPSG:32632");
    // The slivers are stored as 3-D triangles (polygons with a z on each vertex); the other TINs
    // are stored as 3-D points.
    OGRLayer* layer =
        ds->CreateLayer("surface", &srs, slivers ? wkbPolygon25D : wkbPoint25D, nullptr);
    // Any OGR error ends the program with status 1, so a partly written TIN is never timed.
    const auto check = [&](OGRErr status) {
        if (status != OGRERR_NONE) {
            std::fprintf(stderr, "bench_surface: cannot write %s\n", path.c_str());
            std::exit(1);
        }
    };
    // Every feature is inserted inside one transaction, which is committed after the last feature.
    check(layer->StartTransaction());
    // Each feature takes the layer's definition; SetGeometry copies the geometry, so a temporary
    // polygon or point can be passed in.
    const auto add = [&](const OGRGeometry& g) {
        OGRFeature feature(layer->GetLayerDefn());
        feature.SetGeometry(&g);
        check(layer->CreateFeature(&feature));
    };
    if (slivers) {
        // A sheared strip 1,000 m long cut into triangles 0.2 m wide.
        for (int i = 0; i < 60000; ++i) {
            // Strip i has its base from b = 0.2 i to b + 0.2 on y = 0, and its top is shifted by s
            // = 1000 in both x and y. For i = 3, the corners are (0.6, 0), (0.8, 0), (1000.6,
            // 1000) and (1000.8, 1000). The 60,000 strips give 120,000 triangles whose bases cover
            // x from 0 to 12,000.
            const double b = i * 0.2, s = 1000;
            const double c[2][3][2] = {{{b, 0}, {b + 0.2, 0}, {b + s, s}},
                                       {{b + 0.2, 0}, {b + 0.2 + s, s}, {b + s, s}}};
            for (const auto& t : c) {
                OGRLinearRing ring;
                for (const auto& p : t)
                    ring.addPoint(p[0], p[1], Ground(p[0], p[1]));
                ring.closeRings();
                OGRPolygon polygon;
                polygon.addRing(&ring);
                add(polygon);
            }
        }
    } else {
        // A 250 x 250 grid with 4 m spacing covers x and y from 0 to 996.
        for (int j = 0; j < 250; ++j)
            for (int i = 0; i < 250; ++i)
                add(OGRPoint(i * 4.0, j * 4.0, Ground(i * 4.0, j * 4.0)));
        // The extra point lies far outside the 0 to 996 m square, so the TIN's extent grows by
        // orders of magnitude while every query point stays inside the square.
        if (outlier)
            add(OGRPoint(1e7, 500, 5000));
    }
    check(layer->CommitTransaction());
}

// Writes the TIN, then times two things apart: building the reader, and one GetHeights call on a
// million points. A height that is not NaN counts as found.
void BenchTin(const std::string& dir, const char* name, bool outlier, bool slivers) {
    const std::string path = dir + "/" + name + ".gpkg";
    WriteTin(path, outlier, slivers);
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<kestrel::tin::TinReader> tin(kestrel::tin::TinReaderFactory::CreateTinReader(
        path.c_str(), 0, 0.0, 1.0, kestrel::ogc::cs::DatumMSL));
    const double open = Seconds(start);
    // The fixed seed gives every run and every TIN the same query points.
    std::mt19937 random(5);
    std::uniform_real_distribution<double> u(0, 996);
    std::vector<double> x(1000000), y(x.size()), h(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        // For the slivers, x = u1 + u2 and y = x - u3, so x - y equals u3, which lies between 0
        // and 996 until the clamp. This keeps the points on the first slivers of the sheared
        // strip. For example, draws of 300, 700 and 400 give x = 1000 and y = 600. The clamp keeps
        // y within the strip's height of 0 to 1000.
        x[k] = u(random) + (slivers ? u(random) : 0.0);
        y[k] = slivers ? (x[k] - u(random)) : u(random);
        if (slivers) {
            y[k] = std::clamp(y[k], 0.0, 1000.0);
        }
    }
    start = std::chrono::steady_clock::now();
    tin->GetHeights(x.size(), x.data(), y.data(), h.data());
    const double lookups = Seconds(start);
    std::size_t found = 0;
    for (double v : h)
        found += !std::isnan(v);
    std::printf("%-22s %8zu triangles  open %6.2f s  1e6 heights %6.3f s  (%zu found)\n", name,
                tin->GetTriangleCount(), open, lookups, found);
}

void BenchRange(const std::string& dir) {
    const std::string path = dir + "/dem4000.tif";
    constexpr int kSize = 4000;
    {
        // The blocks are 256 x 256, the same size as the query tiles. 4000 is not a whole multiple
        // of 256, so the last row and column of tiles start at 3840 and reach 96 posts past the
        // raster's edge.
        const char* options[] = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", nullptr};
        GDALDatasetUniquePtr ds(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
            path.c_str(), kSize, kSize, 1, GDT_Float32, const_cast<char**>(options)));
        // North-up with 1 m posts: post (i, j) has its top-left corner at (500000 + i, 5040000 -
        // j).
        double transform[6] = {500000, 1, 0, 5040000, 0, -1};
        ds->SetGeoTransform(transform);
        OGRSpatialReference srs;
        srs.SetFromUserInput("EPSG:32632+5773");
        ds->SetSpatialRef(&srs);
        std::vector<float> row(kSize);
        for (int j = 0; j < kSize; ++j) {
            for (int i = 0; i < kSize; ++i)
                row[i] = static_cast<float>(Ground(i, j));
            // This is the only post that can make a tile's range wider than 1 km. It lies in the
            // tile at tx = 3840, ty = 0.
            if (j == 100)
                row[3900] = 1e6f;  // one outlier post
            if (ds->GetRasterBand(1)->RasterIO(GF_Write, 0, j, kSize, 1, row.data(), kSize, 1,
                                               GDT_Float32, 0, 0, nullptr) != CE_None) {
                std::fprintf(stderr, "bench_surface: cannot write %s\n", path.c_str());
                std::exit(1);
            }
        }
    }
    // The same file, declared as MSL, is read twice: once with MSL output and once converted to
    // ellipsoidal heights.
    for (const auto datum : {kestrel::ogc::cs::DatumMSL, kestrel::ogc::cs::DatumEllipsoid}) {
        // A new DEM object is made for each output datum, so the first pass of the second datum
        // does not run on the first datum's object.
        std::unique_ptr<kestrel::dem::IRasterDEM> dem(kestrel::dem::DEMFactory::CreateFileRasterDEM(
            path, 1, 0.0, 1.0, NAN, kestrel::ogc::cs::DatumMSL, false, 64));
        dem->SetOutputVerticalDatum(datum);
        const char* label = datum == kestrel::ogc::cs::DatumMSL ? "MSL" : "MSL -> ellipsoid";
        double widest = 0;
        std::size_t wide = 0;
        // Two identical passes are timed separately. The count of wide tiles is reset after each
        // pass is printed.
        for (int pass = 0; pass < 2; ++pass) {
            const auto start = std::chrono::steady_clock::now();
            for (int ty = 0; ty < kSize; ty += 256) {
                for (int tx = 0; tx < kSize; tx += 256) {
                    double low, high;
                    // The ground box covers rows ty to ty + 255 and columns tx to tx + 255. For
                    // example, tx = 256 and ty = 512 give x from 500256 to 500512 and y from
                    // 5039232 to 5039488.
                    dem->GetHeightRange(500000 + tx, 5040000 - ty - 256, 500000 + tx + 256,
                                        5040000 - ty, low, high);
                    widest = std::max(widest, high - low);
                    wide += high - low > 1000;
                }
            }
            std::printf("%-17s range of 256 tiles, pass %d: %7.4f s (tiles wider than 1 km: %zu)\n",
                        label, pass + 1, Seconds(start), wide);
            wide = 0;
        }
        // The honest way without the query: every post of every tile.
        const auto start = std::chrono::steady_clock::now();
        // The buffers hold the 65,536 posts of one tile and are reused for every tile.
        std::vector<double> x(256 * 256), y(x.size()), h(x.size());
        for (int ty = 0; ty < kSize; ty += 256) {
            for (int tx = 0; tx < kSize; tx += 256) {
                // The + 0.5 places each point at a post centre; post (0, 0) of the first tile is
                // at (500000.5, 5039999.5).
                for (int j = 0; j < 256; ++j)
                    for (int i = 0; i < 256; ++i)
                        x[j * 256 + i] = 500000 + tx + i + 0.5,
                                    y[j * 256 + i] = 5040000 - ty - j - 0.5;
                // One call per tile: 16 x 16 = 256 calls, the same tiles as the range query.
                dem->GetHeights(x.size(), x.data(), y.data(), h.data());
            }
        }
        std::printf("%-17s heights of every post of 256 tiles: %7.4f s\n", label, Seconds(start));
    }
}

}  // namespace

// Runs the three TIN cases and then the DEM case in one scratch directory. It always returns 0,
// because write failures leave through exit(1).
int main() {
    GDALAllRegister();
    const std::string dir = benchsupport::ScratchDir("surface").string();
    BenchTin(dir, "tin-clean", false, false);
    BenchTin(dir, "tin-outlier", true, false);
    BenchTin(dir, "tin-slivers", false, true);
    BenchRange(dir);
    return 0;
}
