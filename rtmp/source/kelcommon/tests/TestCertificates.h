/*
 * Creates two certificate authorities and three server certificates by running the openssl command
 * in a temporary folder, once per process through a function-local static. Each step runs only if
 * the ones before it succeeded, and ready() tells whether all did.
 */
#pragma once
// Test certificate authorities and server certificates, made with the openssl command line:
// "ca" and "other-ca"; servers "right" (localhost, by ca), "wrong" (wrong.example, by ca) and
// "stranger" (localhost, by other-ca). Each has NAME.pem and NAME.key.

#include "PeerProcess.h"
#include "TempDir.h"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace NsTest {

using namespace std::chrono_literals;

inline const char* kOpenssl = "/usr/bin/openssl";

inline bool runToCompletion(const std::vector<std::string>& argv)
{
    PeerProcess process(argv);
    // True only when the process started and exited with status 0 within 30 seconds.
    return process.started() && process.wait(30s) == 0;
}

// Test certificate authorities and server certificates, made once for all tests.
class Certificates {
public:
    Certificates()
    {
        m_ready = makeAuthority("ca") && makeAuthority("other-ca") && makeServer("right", "ca", "DNS:localhost") &&
                  makeServer("wrong", "ca", "DNS:wrong.example") && makeServer("stranger", "other-ca", "DNS:localhost");
    }

    bool ready() const { return m_ready; }
    std::string path(const std::string& name) const { return m_folder / name; }

private:
    std::vector<std::string> newKey(const std::string& name) const
    {
        // -nodes leaves the key unencrypted, so openssl asks for no passphrase.
        return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path(name + ".key")};
    }

    bool makeAuthority(const std::string& name) const
    {
        std::vector<std::string> argv{kOpenssl, "req", "-x509", "-days", "2", "-subj", "/CN=" + name, "-addext",
                                      "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
                                      "-out", path(name + ".pem")};
        const auto key = newKey(name);
        // The key options go right after "req -x509".
        argv.insert(argv.begin() + 3, key.begin(), key.end());
        return runToCompletion(argv);
    }

    bool makeServer(const std::string& name, const std::string& authority, const std::string& altName) const
    {
        std::vector<std::string> request{kOpenssl, "req", "-subj", "/CN=" + name, "-out", path(name + ".csr")};
        const auto key = newKey(name);
        request.insert(request.end(), key.begin(), key.end());
        // The temporary stream closes at the end of this statement, so the extension file is
        // complete before the signing step reads it.
        std::ofstream(path(name + ".ext")) << "subjectAltName=" << altName << "\n";
        // Signs the request with the authority's key; the certificate then carries the
        // subjectAltName.
        return runToCompletion(request) &&
               runToCompletion({kOpenssl, "x509", "-req", "-in", path(name + ".csr"), "-CA", path(authority + ".pem"), "-CAkey",
                    path(authority + ".key"), "-CAcreateserial", "-days", "2", "-extfile", path(name + ".ext"), "-out",
                    path(name + ".pem")});
    }

    TempDir m_folder;
    bool m_ready = false;
};

inline const Certificates& certificates()
{
    // Built on first use; its folder, with the files, lives until the program ends.
    static Certificates made;
    return made;
}

} // namespace NsTest
