#include "CodeSign/CodeExtent.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "Format.h"
#include "Io.h"

namespace CodeSign {

CodeExtent codeExtent(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < Format::kTrailerSize) return {size, false};
    std::string trailerBytes(Format::kTrailerSize, '\0');
    if (const int err = Io::readAt(fd, trailerBytes.data(), trailerBytes.size(), size - Format::kTrailerSize))
        throw std::system_error(err, std::generic_category(), "read");
    if (!Format::hasTrailerMagic(trailerBytes)) return {size, false};
    std::string why;
    const auto trailer = Format::parseTrailer(trailerBytes, size, &why);
    if (!trailer) throw std::runtime_error(why);
    return {trailer->codeLength, true};
}

}  // namespace CodeSign
