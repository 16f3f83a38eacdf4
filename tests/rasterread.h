// Test rasters through GDAL: blank ones for inputs that only need to be rasters, and rasters
// read back.
#pragma once

#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// A north-up grid of pixels: pixel (i, j) has its centre at (X(i), Y(j)).
struct Grid {
    double left, top, step;
    int width, height;
    std::array<double, 6> Transform() const { return {left, step, 0, top, 0, -step}; }
    double X(double i) const { return left + (i + 0.5) * step; }
    double Y(double j) const { return top - (j + 0.5) * step; }
};

// Writes a GeoTIFF on `grid` of `bands` bands of `type` whose band b (from 1) holds value(i, j, b)
// at pixel (i, j), computed band by band and line by line; crs is any text OGR takes, or empty
// for none. creation lists GTiff creation options; noData, when given, is every band's.
inline void WriteRaster(const std::string& path, const Grid& grid, const std::string& crs,
                        int bands, GDALDataType type,
                        const std::function<double(int, int, int)>& value,
                        const std::vector<std::string>& creation = {},
                        std::optional<double> noData = std::nullopt, bool georeferenced = true) {
    GDALAllRegister();
    CPLStringList options;
    for (const auto& o : creation)
        options.AddString(o.c_str());
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDatasetUniquePtr ds(
        gtiff->Create(path.c_str(), grid.width, grid.height, bands, type, options.List()));
    if (!ds)
        throw std::runtime_error("cannot create " + path);
    if (georeferenced) {
        auto t = grid.Transform();
        ds->SetGeoTransform(t.data());
    }
    if (!crs.empty()) {
        OGRSpatialReference srs;
        srs.SetFromUserInput(crs.c_str());
        ds->SetSpatialRef(&srs);
    }
    std::vector<double> row(static_cast<std::size_t>(grid.width));
    for (int b = 1; b <= bands; ++b) {
        GDALRasterBand* band = ds->GetRasterBand(b);
        if (noData)
            band->SetNoDataValue(*noData);
        for (int j = 0; j < grid.height; ++j) {
            for (int i = 0; i < grid.width; ++i)
                row[static_cast<std::size_t>(i)] = value(i, j, b);
            if (band->RasterIO(GF_Write, 0, j, grid.width, 1, row.data(), grid.width, 1,
                               GDT_Float64, 0, 0, nullptr) != CE_None)
                throw std::runtime_error("cannot write " + path);
        }
    }
}

using Dataset = GDALDatasetUniquePtr;

// A raster (or, with GDAL_OF_VECTOR, a vector) file opened read-only; null when it cannot be.
inline Dataset Open(const std::string& path, unsigned int flags = GDAL_OF_RASTER) {
    GDALAllRegister();
    return Dataset(GDALDataset::Open(path.c_str(), flags | GDAL_OF_READONLY));
}

// A band read whole, as values of type T (GDAL's type `type`); empty when it cannot be read.
template <class T>
std::vector<T> ReadWhole(GDALRasterBand& band, GDALDataType type) {
    const int w = band.GetXSize(), h = band.GetYSize();
    std::vector<T> v(static_cast<size_t>(w) * h);
    if (band.RasterIO(GF_Read, 0, 0, w, h, v.data(), w, h, type, 0, 0, nullptr) != CE_None)
        return {};
    return v;
}

// A band (a mask band too) read whole, as bytes.
inline std::vector<unsigned char> ReadBytes(GDALRasterBand& band) {
    return ReadWhole<unsigned char>(band, GDT_Byte);
}
inline std::vector<unsigned char> ReadBytes(GDALDataset& dataset, int band = 1) {
    return ReadBytes(*dataset.GetRasterBand(band));
}

// A raster band read whole, as doubles; empty when the file or band cannot be read.
inline std::vector<double> ReadBand(const std::string& path, int band = 1) {
    const Dataset ds = Open(path);
    return ds ? ReadWhole<double>(*ds->GetRasterBand(band), GDT_Float64) : std::vector<double>();
}

// An empty one-band Byte GeoTIFF, for inputs that need only be rasters.
inline std::string WriteBlankRaster(const std::string& path, int width = 1, int height = 1) {
    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALClose(gtiff->Create(path.c_str(), width, height, 1, GDT_Byte, nullptr));
    return path;
}

}  // namespace testsupport
