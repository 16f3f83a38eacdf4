// Small DEMs for the elevation tests, written with GDAL.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "program.h"
#include "rasterread.h"

namespace testsupport {

// Writes a Float32 GeoTIFF whose post (i, j) holds value(i, j); crs is any text OGR takes, or
// empty for none. creation lists GTiff creation options; noData is set when hasNoData.
inline void WriteDem(const std::string& path, const Grid& grid, const std::string& crs,
                     const std::function<float(int, int)>& value,
                     const std::vector<std::string>& creation = {}, bool hasNoData = false,
                     double noData = -32768.0, bool georeferenced = true) {
    WriteRaster(
        path, grid, crs, 1, GDT_Float32, [&](int i, int j, int) { return value(i, j); }, creation,
        hasNoData ? std::optional<double>(noData) : std::nullopt, georeferenced);
}

}  // namespace testsupport
