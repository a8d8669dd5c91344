// The URI as logged: no password and no secret option value survives, whatever the URI's shape;
// what is no secret stays readable.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <string>
#include <vector>

#include "store/store_internal.h"

namespace {

std::string masked(const std::string& uri)
{
    char out[1024];
    db_mask_uri(uri.c_str(), out, sizeof(out));
    return out;
}

// Every secret the driver itself reads from the URI: the password, the certificate key password
// and each authMechanismProperties value but the service name.
std::vector<std::string> driver_secrets(const std::string& uri)
{
    std::vector<std::string> out;
    bson_error_t err;
    mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
    if (!u) return out;
    if (mongoc_uri_get_password(u) && *mongoc_uri_get_password(u)) out.push_back(mongoc_uri_get_password(u));
    const char* tls = mongoc_uri_get_option_as_utf8(u, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD, nullptr);
    if (tls && *tls) out.push_back(tls);
    bson_t props;
    if (mongoc_uri_get_mechanism_properties(u, &props)) {
        bson_iter_t it;
        if (bson_iter_init(&it, &props)) {
            while (bson_iter_next(&it)) {
                if (BSON_ITER_HOLDS_UTF8(&it) && strcmp(bson_iter_key(&it), "SERVICE_NAME") != 0)
                    out.push_back(bson_iter_utf8(&it, nullptr));
            }
        }
        bson_destroy(&props);
    }
    mongoc_uri_destroy(u);
    return out;
}

TEST(DbMaskUri, NoSecretReachesTheLine)
{
    struct Case {
        const char* why;
        std::string uri;
        std::vector<std::string> secrets;  // beyond what the driver reads (for URIs it refuses)
        std::string shown;                 // a part that stays readable
    };
    const Case cases[] = {
        {"plain password",
         "mongodb://admin:Xq7pw@db1:27017,db2/tervane_edr?replicaSet=rs0",
         {"Xq7pw"},
         "mongodb://admin:****@db1:27017,db2/tervane_edr?replicaSet=rs0"},
        {"no credentials",
         "mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=300",
         {},
         "mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=300"},
        {"user without password",
         "mongodb://CN=client@db1/?authMechanism=MONGODB-X509&tls=true",
         {},
         "mongodb://CN=client@db1/?authMechanism=MONGODB-X509&tls=true"},
        {"'@' and '?' unescaped in the password", "mongodb://admin:p?w@rd@db1/", {"p?w@rd", "p?w"}, "admin:****@db1/"},
        {"certificate key password",
         "mongodb://db1/?tls=true&tlsCertificateKeyFilePassword=CertPw1&appname=up",
         {"CertPw1"},
         "?tls=true&tlsCertificateKeyFilePassword=****&appname=up"},
        {"option names ignore case",
         "mongodb://db1/?TLSCERTIFICATEKEYFILEPASSWORD=CertPw2",
         {"CertPw2"},
         "TLSCERTIFICATEKEYFILEPASSWORD=****"},
        {"legacy name of the same option",
         "mongodb://u:pw3@db1/?sslclientcertificatekeypassword=CertPw3",
         {"CertPw3", "pw3"},
         "u:****@db1/?sslclientcertificatekeypassword=****"},
        {"'@' in a secret option value",
         "mongodb://db1:27017/?tlsCertificateKeyFilePassword=ab@cd",
         {"ab@cd", "cd"},
         "mongodb://db1:"},
        {"secret last, ';' is no separator",
         "mongodb://db1/?appname=a&tlsCertificateKeyFilePassword=x1;appname=y1",
         {"x1;appname=y1", "y1"},
         "appname=a&tlsCertificateKeyFilePassword=****"},
        {"aws session token",
         "mongodb://AKIDX:awsSecret9@db1/?authMechanism=MONGODB-AWS"
         "&authMechanismProperties=AWS_SESSION_TOKEN:tokQ1",
         {"awsSecret9", "tokQ1"},
         "authMechanismProperties=AWS_SESSION_TOKEN:****"},
        {"token behind an encoded comma",
         "mongodb://u:pw@db1/"
         "?authMechanism=MONGODB-AWS&authMechanismProperties=SERVICE_NAME:mongodb%2CAWS_SESSION_TOKEN:tokQ2",
         {"tokQ2"},
         "SERVICE_NAME:mongodb,AWS_SESSION_TOKEN:****"},
        {"a ':' in a hidden value runs to the end",
         "mongodb://u:pw@db1/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:a:b,SERVICE_NAME:c",
         {"a:b", "SERVICE_NAME:c"},
         "AWS_SESSION_TOKEN:****,****"},
        {"kerberos names stay",
         "mongodb://user%40REALM@db1/?authMechanism=GSSAPI&authMechanismProperties=SERVICE_NAME:mongodb",
         {},
         "authMechanismProperties=SERVICE_NAME:mongodb"},
        {"any option holding a secret",
         "mongodb://db1/?awsSecretAccessKey=s3cr3t&oidcToken=t0k&encryptionKey=k3y&w=1",
         {"s3cr3t", "t0k", "k3y"},
         "&w=1"},
        {"secret in an srv uri",
         "mongodb+srv://u:srvPw@cluster0.example.net/?tlsCertificateKeyFilePassword=srvCert",
         {"srvPw", "srvCert"},
         "mongodb+srv://u:****@cluster0.example.net/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string line = masked(c.uri);
        EXPECT_NE(line.find(c.shown), std::string::npos) << line;
        std::vector<std::string> secrets = c.secrets;
        for (const std::string& s : driver_secrets(c.uri)) secrets.push_back(s);
        for (const std::string& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << s << " in " << line;
    }
}

TEST(DbMaskUri, BoundedAndTerminated)
{
    char out[16];
    db_mask_uri("mongodb://admin:pw@host-with-a-long-name/", out, sizeof(out));
    EXPECT_STREQ(out, "mongodb://admin");
    db_mask_uri(nullptr, out, sizeof(out));
    EXPECT_STREQ(out, "");
}

}  // namespace
