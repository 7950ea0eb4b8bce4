#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace brisquel
{
// A strict reading of the text as one well-formed element tree. The framework's parser is
// lenient where that hurts: a document that simply stops, or an attribute without quotes, yields
// a partial tree, and every parameter missing from it would be reset to its default. It also
// recurses once per nesting level without bound, it expands entities declared in a document type
// definition recursively (a self-referencing one never returns), and it never gets past a
// processing instruction inside an element that text follows. Our writer emits none of these.
class WellFormedXml
{
public:
    WellFormedXml (const char* textToCheck, size_t length) : text (textToCheck), end (length)
    {
        if (const auto* nul = static_cast<const char*> (std::memchr (text, 0, length)))
            end = (size_t) (nul - text);   // the parser stops at a zero byte
    }

    bool check()
    {
        if (! isValidUtf8())
            return false;
        skipMisc();
        if (! element())
            return false;
        skipMisc();
        return ok && i == end;
    }

private:
    static constexpr int maxDepth = 64;   // our tree is two deep; the framework's parser recurses per level

    static bool isNameChar (char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
               || c == '_' || c == '-' || c == ':' || c == '.';
    }

    // Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF). The framework's
    // decoder and its character stepping disagree on anything else, and the parser then walks
    // off the end of its own copy of the text.
    bool isValidUtf8() const
    {
        const auto* bytes = reinterpret_cast<const unsigned char*> (text);
        for (size_t k = 0; k < end;)
        {
            const unsigned char lead = bytes[k];
            int extra = 0;
            uint32_t value = 0, lowest = 0;
            if (lead < 0x80)
            {
                ++k;
                continue;
            }
            if (lead >= 0xc2 && lead <= 0xdf)
            {
                extra = 1;
                value = lead & 0x1fu;
                lowest = 0x80;
            }
            else if (lead >= 0xe0 && lead <= 0xef)
            {
                extra = 2;
                value = lead & 0x0fu;
                lowest = 0x800;
            }
            else if (lead >= 0xf0 && lead <= 0xf4)
            {
                extra = 3;
                value = lead & 0x07u;
                lowest = 0x10000;
            }
            else
                return false;
            if (k + (size_t) extra >= end)
                return false;   // cut off
            for (int e = 1; e <= extra; ++e)
            {
                const unsigned char next = bytes[k + (size_t) e];
                if ((next & 0xc0) != 0x80)
                    return false;
                value = (value << 6) | (next & 0x3fu);
            }
            if (value < lowest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
                return false;
            k += (size_t) extra + 1;
        }
        return true;
    }

    static bool isSpace (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    bool startsWith (const char* token) const
    {
        const auto n = std::strlen (token);
        return i + n <= end && std::memcmp (text + i, token, n) == 0;
    }

    void skipPast (const char* token)
    {
        const auto n = std::strlen (token);
        for (; i + n <= end; ++i)
            if (std::memcmp (text + i, token, n) == 0)
            {
                i += n;
                return;
            }
        ok = false;   // unterminated
        i = end;
    }

    void skipSpace()
    {
        while (i < end && isSpace (text[i]))
            ++i;
    }

    // Whitespace, comments and processing instructions (the header among them).
    void skipMisc()
    {
        for (;;)
        {
            skipSpace();
            if (startsWith ("<!--"))
                skipPast ("-->");
            else if (startsWith ("<?"))
                skipPast ("?>");
            else
                return;
        }
    }

    size_t name()
    {
        const auto start = i;
        while (i < end && isNameChar (text[i]))
            ++i;
        return i - start;
    }

    bool element()
    {
        if (++depth > maxDepth || ! startsWith ("<"))
            return false;
        ++i;
        const auto nameStart = i;
        const auto nameLength = name();
        if (nameLength == 0)
            return false;

        // Attributes, each name="value" or name='value' after whitespace, each name once: the
        // parameter tree would keep both of two "value" entries, read the first and save the last.
        std::vector<std::string_view> names;
        for (;;)
        {
            const bool spaced = i < end && isSpace (text[i]);
            skipSpace();
            const bool closesHere = startsWith ("/>");
            if (closesHere || startsWith (">"))
            {
                i += closesHere ? 2 : 1;
                std::sort (names.begin(), names.end());
                if (std::adjacent_find (names.begin(), names.end()) != names.end())
                    return false;
                if (closesHere)
                {
                    --depth;
                    return true;
                }
                break;
            }
            const auto attributeStart = i;
            if (! spaced || name() == 0)
                return false;
            names.emplace_back (text + attributeStart, i - attributeStart);
            skipSpace();
            if (! startsWith ("="))
                return false;
            ++i;
            skipSpace();
            if (i >= end || (text[i] != '"' && text[i] != '\''))
                return false;
            const char quote = text[i++];
            while (i < end && text[i] != quote)
                if (text[i++] == '<')
                    return false;
            if (i >= end)
                return false;
            ++i;
        }

        for (;;)   // content, up to the matching closing tag
        {
            while (i < end && text[i] != '<')
                ++i;
            if (i >= end)
                return false;
            if (startsWith ("<!--"))
                skipPast ("-->");
            else if (startsWith ("<![CDATA["))
                skipPast ("]]>");
            else if (startsWith ("<?"))
                return false;   // the framework's parser loops forever on one followed by text
            else if (startsWith ("</"))
            {
                i += 2;
                const auto closeStart = i;
                if (name() != nameLength || std::memcmp (text + closeStart, text + nameStart, nameLength) != 0)
                    return false;
                skipSpace();
                if (! startsWith (">"))
                    return false;
                ++i;
                --depth;
                return true;
            }
            else if (startsWith ("<!"))
                return false;   // no document type definitions or other declarations
            else if (! element())
                return false;
            if (! ok)
                return false;
        }
    }

    const char* text;
    size_t end;
    size_t i = 0;
    int depth = 0;
    bool ok = true;
};
}   // namespace brisquel
