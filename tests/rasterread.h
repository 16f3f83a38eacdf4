// Test rasters through GDAL: blank ones for inputs that only need to be rasters, and rasters
// read back.
#pragma once

#include <gdal_priv.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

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
