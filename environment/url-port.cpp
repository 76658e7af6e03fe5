// Opening, reading or writing a url! that is not HTTP goes through a port: the URL's text is split
// by `url-parser/parse-url/throw-error`, whose error value for text that is no URL ("URL error: "
// and the URL) is raised here, and the port is made from the parts object, whose scheme word
// selects the scheme in system/schemes.
#include "environment/url-port.h"

#include "core/errors.h"
#include "core/roots.h"
#include "core/stack.h"
#include "datatypes/block.h"
#include "datatypes/file.h"
#include "evaluator/callbacks.h"
#include "evaluator/lexer.h"

#include <cstring>

namespace kel {

namespace {

void make_url_port(Cell* url) {
    static constexpr char text[] = "url-parser/parse-url/throw-error";
    static constexpr char make[] = "make port!";
    Cell* base = g_stack.top;
    Rooted value(*url);
    Rooted code(make_none());
    lexer_scan(code.get(), reinterpret_cast<const uint8_t*>(text), uint32_t(std::strlen(text)),
               LexerCall{});
    block_append_value(code.get(), value.get());
    eval(code.get(), false);
    Rooted parts(*(g_stack.top - 1));
    g_stack.top = base;
    if (parts->is(T_ERROR)) throw_error(parts.get());
    lexer_scan(code.get(), reinterpret_cast<const uint8_t*>(make), uint32_t(std::strlen(make)),
               LexerCall{});
    block_append_value(code.get(), parts.get());
    eval(code.get(), false);
    Cell port = *(g_stack.top - 1);
    g_stack.top = base;
    *url = port;
}

} // namespace

void url_port_init() { g_file_io.url_port = make_url_port; }

} // namespace kel
