// Renders reference pictures of overlay texts, for the screenshot tests to
// compare with what the overlay drew: the same font face, height, weight and
// DrawTextW flags as the overlay, on a plain background, in a rectangle the
// size of the overlay's text rectangle.
//
//   text_ref JOBS OUTDIR
//
// JOBS is a UTF-8 file with one job per line, fields separated by TAB:
//   text NAME W H HEIGHT WEIGHT BG FG TEXT   writes OUTDIR/NAME.ppm (binary PPM)
//   glyphs NAME TEXT                         appends "NAME=<missing glyphs>" to
//                                            OUTDIR/glyphs.txt
// BG and FG are "r,g,b". The glyph job counts the characters of TEXT that the
// font chosen for "Microsoft YaHei UI" has no glyph for (0: all present).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr UINT kTextFlags = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;

HFONT make_font(int height, int weight) {
    return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FF_SWISS | DEFAULT_PITCH, L"Microsoft YaHei UI");
}

COLORREF parse_rgb(const char* s) {
    int r = 0, g = 0, b = 0;
    std::sscanf(s, "%d,%d,%d", &r, &g, &b);
    return RGB(r, g, b);
}

void to_wide(const char* utf8, wchar_t* out, int units) {
    if (MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out, units) <= 0) out[0] = L'\0';
}

int render_text(const char* outdir, char** f) {
    const int w = std::atoi(f[2]);
    const int h = std::atoi(f[3]);
    if (w <= 0 || h <= 0) return 0;
    BITMAPINFO bi;
    std::memset(&bi, 0, sizeof bi);
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h; // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) return 0;
    HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
    RECT r = {0, 0, w, h};
    HBRUSH bg = CreateSolidBrush(parse_rgb(f[6]));
    FillRect(dc, &r, bg);
    DeleteObject(bg);
    HFONT font = make_font(std::atoi(f[4]), std::atoi(f[5]));
    HGDIOBJ old_font = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, parse_rgb(f[7]));
    static wchar_t wide[4096];
    to_wide(f[8], wide, 4096);
    DrawTextW(dc, wide, -1, &r, kTextFlags);
    GdiFlush();

    char path[1024];
    std::snprintf(path, sizeof path, "%s\\%s.ppm", outdir, f[1]);
    FILE* out = std::fopen(path, "wb");
    if (out) {
        std::fprintf(out, "P6\n%d %d\n255\n", w, h);
        const unsigned char* p = static_cast<const unsigned char*>(bits);
        for (int i = 0; i < w * h; ++i) {
            const unsigned char rgb[3] = {p[4 * i + 2], p[4 * i + 1], p[4 * i]};
            std::fwrite(rgb, 1, 3, out);
        }
        std::fclose(out);
    }
    SelectObject(dc, old_font);
    DeleteObject(font);
    SelectObject(dc, old_bitmap);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return out != nullptr;
}

int count_missing_glyphs(const char* outdir, char** f) {
    static wchar_t wide[4096];
    static WORD glyphs[4096];
    to_wide(f[2], wide, 4096);
    HDC dc = CreateCompatibleDC(nullptr);
    HFONT font = make_font(-14, FW_NORMAL);
    HGDIOBJ old = SelectObject(dc, font);
    const int n = static_cast<int>(std::wcslen(wide));
    int missing = -1;
    if (GetGlyphIndicesW(dc, wide, n, glyphs, GGI_MARK_NONEXISTING_GLYPHS) != GDI_ERROR) {
        missing = 0;
        for (int i = 0; i < n; ++i) missing += glyphs[i] == 0xFFFF;
    }
    SelectObject(dc, old);
    DeleteObject(font);
    DeleteDC(dc);
    char path[1024];
    std::snprintf(path, sizeof path, "%s\\glyphs.txt", outdir);
    FILE* out = std::fopen(path, "ab");
    if (!out) return 0;
    std::fprintf(out, "%s=%d\n", f[1], missing);
    std::fclose(out);
    return 1;
}

// Splits line at TABs into at most max fields; returns the count.
int split_fields(char* line, char** fields, int max) {
    int n = 0;
    fields[n++] = line;
    for (char* p = line; *p && n < max; ++p) {
        if (*p == '\t') {
            *p = '\0';
            fields[n++] = p + 1;
        }
    }
    return n;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: text_ref JOBS OUTDIR\n");
        return 2;
    }
    FILE* jobs = std::fopen(argv[1], "rb");
    if (!jobs) return 1;
    static char line[8192];
    int failures = 0;
    while (std::fgets(line, sizeof line, jobs)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        char* f[9];
        const int n = split_fields(line, f, 9);
        if (n == 9 && std::strcmp(f[0], "text") == 0) failures += !render_text(argv[2], f);
        else if (n == 3 && std::strcmp(f[0], "glyphs") == 0) failures += !count_missing_glyphs(argv[2], f);
        else if (line[0]) ++failures;
    }
    std::fclose(jobs);
    return failures ? 1 : 0;
}
