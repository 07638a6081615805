// Index URLs may carry credentials (https://user:token@mirror/simple/): what the
// module shows of them (results, log records, error messages) has the secret
// replaced the way pip shows such URLs, and what it asks of the index goes to
// the URL without them, the credentials sent as basic authentication.
#include "common.hpp"

namespace wheelwork {

namespace {

// userinfo with a password, then userinfo that is a single token, after a scheme.
constexpr const char *kUserPassword = R"(([A-Za-z][A-Za-z0-9+.\-]*://)([^\s/@:]*):[^\s/]*@)";
constexpr const char *kToken = R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/@:]+@)";

nb::object redact_url(Call &c, nb::handle url) {
    (void)c;
    nb::object text = tvx::to_str(url);
    if (!tvx::truthy(text.attr("__contains__")("@")))
        return text;
    nb::object parse = nb::module_::import_("urllib.parse");
    nb::object parts = parse.attr("urlsplit")(text);
    nb::object netloc = parts.attr("netloc");
    if (!tvx::truthy(netloc.attr("__contains__")("@")))
        return text;
    auto [auth, host] = tvx::unpack_pair(netloc.attr("rsplit")("@", 1));
    nb::object shown;
    if (tvx::truthy(auth.attr("__contains__")(":"))) {
        nb::object user = auth.attr("split")(":", 1)[0];
        shown = parse.attr("quote")(parse.attr("unquote")(user)) + nb::str(":****@") + host;
    } else {
        shown = nb::str("****@") + host;
    }
    return parse.attr("urlunsplit")(nb::make_tuple(parts.attr("scheme"), shown, parts.attr("path"),
                                                   parts.attr("query"), parts.attr("fragment")));
}

nb::object redact_text(Call &c, nb::handle text) {
    nb::object re = c.g("re");
    nb::object value = tvx::to_str(text);
    if (!tvx::truthy(value.attr("__contains__")("@")))
        return value;
    value = re.attr("sub")(kUserPassword, "\\1\\2:****@", value);
    return re.attr("sub")(kToken, "\\1****@", value);
}

const FuncSpec kRedactUrl = {
    .name = "_redact_url",
    .doc = "*url* with the password of its user info shown as ``****`` (a lone token too), as pip shows it.",
    .params = {arg("url", "str")},
    .returns = "str",
    .impl = tvx::body<redact_url>,
};

const FuncSpec kRedactText = {
    .name = "_redact_text",
    .doc = "*text* with the credentials of every URL in it shown as ``****``.",
    .params = {arg("text", "str")},
    .returns = "str",
    .impl = tvx::body<redact_text>,
};

}  // namespace

std::pair<nb::object, nb::dict> without_credentials(nb::handle url) {
    nb::object parse = nb::module_::import_("urllib.parse");
    nb::object parts = parse.attr("urlsplit")(url);
    nb::object netloc = parts.attr("netloc");
    nb::dict headers;
    if (!tvx::truthy(netloc.attr("__contains__")("@")))
        return {nb::borrow(url), headers};
    auto [auth, host] = tvx::unpack_pair(netloc.attr("rsplit")("@", 1));
    nb::object split = auth.attr("partition")(":");
    nb::object pair = parse.attr("unquote")(split[0]) + nb::str(":") + parse.attr("unquote")(split[2]);
    nb::object token = nb::module_::import_("base64").attr("b64encode")(pair.attr("encode")("utf-8"));
    headers["Authorization"] = nb::str("Basic ") + token.attr("decode")("ascii");
    nb::object clean = parse.attr("urlunsplit")(
        nb::make_tuple(parts.attr("scheme"), host, parts.attr("path"), parts.attr("query"), parts.attr("fragment")));
    return {clean, headers};
}

void init_credential_redaction(tvx::ModuleFrame &frame) {
    frame.def(kRedactUrl);
    frame.def(kRedactText);
}

}  // namespace wheelwork
