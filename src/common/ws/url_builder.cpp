/*
 * Joins escaped parts into a URL: path parts keep "/" and write a space as %20, query names and
 * values are form-encoded, so "a b/c" becomes "a%20b/c" in the path and "a+b%2Fc" in the query.
 */
#include "common/ws/url_builder.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace tarnoki::common::ws {

namespace grammar = boost::urls::grammar;

std::string percent_encode(std::string_view text, bool keep_slash) {
    static constexpr auto kKeptWithSlash = boost::urls::unreserved_chars + grammar::lut_chars('/');
    return boost::urls::encode(text, keep_slash ? kKeptWithSlash : boost::urls::unreserved_chars);
}

std::string form_encode(std::string_view text) {
    // Unlike the path encoding, "~" is not kept here and becomes %7E, while "*" stays as it is.
    static constexpr auto kKept = grammar::lut_chars(grammar::alnum_chars) + grammar::lut_chars("*-._");
    return boost::urls::encode(text, kKept, boost::urls::encoding_opts(/*space_as_plus=*/true));
}

std::string build_url(std::string_view base, const std::vector<std::string>& path,
                      const std::vector<QueryParam>& query) {
    // The loop puts a "/" before each part, so one left here would double; with an empty path the
    // URL ends without a slash.
    if (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    for (const auto& part : path) {
        url += '/';
        url += percent_encode(part, true);
    }
    char separator = '?';
    for (const auto& param : query) {
        url += separator;
        url += form_encode(param.name);
        url += '=';
        url += form_encode(param.value);
        separator = '&';
    }
    return url;
}

}  // namespace tarnoki::common::ws
