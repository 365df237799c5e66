/*
 * Lists the DLL names in a Windows executable's import table, working on bytes already in memory.
 * The headers are followed first, from the MZ mark to the PE signature, the optional header and
 * the import directory. That directory holds a virtual address, so the section table has to be
 * located before it or any name can be turned into a file offset. A failed header check gives an
 * empty list.
 */
#include "pe-imports.h"

#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace {

// Keeps a reference to the bytes, so they must outlive the reader. Until sections and
// section_count are set, offset_of finds nothing.
class pe_reader
{
public:
    explicit pe_reader(const QByteArray& bytes) : data(bytes) {}

    std::optional<std::uint32_t> u32(qsizetype at) const { return read<std::uint32_t>(at); }
    std::optional<std::uint16_t> u16(qsizetype at) const { return read<std::uint16_t>(at); }

    // The file offset of a relative virtual address, through the section
    // that holds it.
    std::optional<qsizetype> offset_of(std::uint32_t rva) const
    {
        for (std::uint16_t i = 0; i < section_count; ++i)
        {
            const qsizetype s = sections + qsizetype(i) * 40;
            const auto size = u32(s + 8), address = u32(s + 12), raw_size = u32(s + 16), raw = u32(s + 20);
            if (!size || !address || !raw_size || !raw)
                return std::nullopt;
            const std::uint32_t extent = std::max(*size, *raw_size);
            // Comparing first keeps the unsigned subtraction from wrapping. With address 0x2000
            // and raw 0x600, rva 0x2010 gives offset 0x610.
            if (rva >= *address && rva - *address < extent)
                return qsizetype(*raw) + qsizetype(rva - *address);
        }
        return std::nullopt;
    }

    std::optional<QString> c_string(qsizetype at) const
    {
        if (at < 0 || at >= data.size())
            return std::nullopt;
        const qsizetype end = data.indexOf('\0', at);
        if (end < 0 || end - at > 255)
            return std::nullopt;
        return QString::fromLatin1(data.constData() + at, end - at);
    }

    const QByteArray& data;
    qsizetype sections = 0;
    std::uint16_t section_count = 0;

private:
    template <typename T> std::optional<T> read(qsizetype at) const
    {
        // The signed cast lets the limit go negative for data shorter than T, which refuses offset
        // 0 too.
        if (at < 0 || at > data.size() - qsizetype(sizeof(T)))
            return std::nullopt;
        return qFromLittleEndian<T>(data.constData() + at);
    }
};

} // namespace

QStringList pe_imported_dlls(const QByteArray& file)
{
    pe_reader pe(file);
    if (!file.startsWith("MZ"))
        return {};
    const auto header = pe.u32(0x3c);
    if (!header || pe.u32(*header) != std::optional<std::uint32_t>(0x00004550)) // "PE\0\0"
        return {};
    const qsizetype coff = qsizetype(*header) + 4;
    const auto count = pe.u16(coff + 2), optional_size = pe.u16(coff + 16);
    const qsizetype optional = coff + 20;
    const auto magic = pe.u16(optional);
    if (!count || !optional_size || !magic)
        return {};
    // PE32+ (64-bit) and PE32 differ in where the data directories start;
    // the import table is the second of them.
    const qsizetype directories = optional + (*magic == 0x20b ? 112 : *magic == 0x10b ? 96 : -1);
    // An unknown magic adds -1, which puts directories just below optional.
    if (directories < optional)
        return {};
    const auto import_rva = pe.u32(directories + 8);
    // The section table follows the optional header: with header 0x80 and optional_size 0xF0, it
    // starts at 0x188.
    pe.sections = optional + *optional_size;
    pe.section_count = *count;
    if (!import_rva || *import_rva == 0)
        return {};
    auto descriptor = pe.offset_of(*import_rva);
    QStringList names;
    // Descriptors of 20 bytes each, up to one of zeros; the name's address
    // is at byte 12.
    for (int i = 0; descriptor && i < 4096; ++i, *descriptor += 20)
    {
        const auto name_rva = pe.u32(*descriptor + 12);
        const auto first_thunk = pe.u32(*descriptor + 16);
        if (!name_rva || !first_thunk || (*name_rva == 0 && *first_thunk == 0))
            break;
        const auto name_at = pe.offset_of(*name_rva);
        const auto name = name_at ? pe.c_string(*name_at) : std::nullopt;
        // An unreadable name ends the walk but keeps the names already found.
        if (!name)
            break;
        names << *name;
    }
    return names;
}
