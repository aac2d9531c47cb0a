package main

import (
	"bufio"
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/hex"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"math/big"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"time"
)

type obj = map[string]any

// runMake writes into DIR:
//
//	testnet.json               the layout (ports, credentials, pins) serve reads
//	server-<kind>.json         one server engine configuration per kind
//	servers.json               the service's entries: one ready outbound per kind
//	ca.pem                     the servers' root, which the entries pin (with their names)
//	site.pem, site-key.pem     the TLS servers' certificate, with the root after it
//	other-ca.pem, other.pem, other-key.pem   the same names from a root the entries do not pin
//	roots.pem                  the root of the "public" sites here (the camouflage site, the
//	                           probe, the secure DNS server): for SSL_CERT_FILE, it knows
//	                           nothing of the servers
//	web.pem, web-key.pem       those sites' certificate
func runMake(args []string) error {
	fs := flag.NewFlagSet("make", flag.ContinueOnError)
	xray := fs.String("xray", "", "the engine, for its x25519 key maker")
	base := fs.Int("base", 47410, "first port")
	if len(args) < 1 {
		return errors.New("make: DIR missing")
	}
	dir := args[0]
	if err := fs.Parse(args[1:]); err != nil {
		return err
	}
	if *xray == "" {
		return errors.New("make: --xray FILE missing")
	}
	if *base < 1024 || *base > 65500 {
		return errors.New("make: --base out of range")
	}
	if err := os.MkdirAll(dir, 0o700); err != nil {
		return err
	}
	l := newLayout(*base)
	priv, pub, err := x25519(*xray)
	if err != nil {
		return err
	}
	l.PublicKey = pub
	l.UserID = uuid()
	l.Password = randomHex(16)
	l.ShortID = randomHex(8)

	ca, caKey, err := makeCA("velkora test servers root")
	if err != nil {
		return err
	}
	other, otherKey, err := makeCA("velkora other root")
	if err != nil {
		return err
	}
	web, webKey, err := makeCA("velkora test web root")
	if err != nil {
		return err
	}
	serverNames := []string{xhttpName, hysteriaName}
	site, siteKey, err := makeLeaf(ca, caKey, serverNames, nil)
	if err != nil {
		return err
	}
	wrong, wrongKey, err := makeLeaf(other, otherKey, serverNames, nil)
	if err != nil {
		return err
	}
	webLeaf, webLeafKey, err := makeLeaf(web, webKey, []string{camouflageName, probeName},
		[]net.IP{net.ParseIP(dohAddress), net.ParseIP("127.0.0.1")})
	if err != nil {
		return err
	}
	l.CASha256 = certHash(ca)
	l.OtherCASha256 = certHash(other)
	files := map[string][]byte{
		"ca.pem": certPEM(ca), "other-ca.pem": certPEM(other), "roots.pem": certPEM(web),
		// The servers send their root after their own certificate, for the pin to find.
		"site.pem": append(certPEM(site), certPEM(ca)...), "site-key.pem": keyPEM(siteKey),
		"other.pem": append(certPEM(wrong), certPEM(other)...), "other-key.pem": keyPEM(wrongKey),
		"web.pem": certPEM(webLeaf), "web-key.pem": keyPEM(webLeafKey),
	}
	for name, b := range files {
		if err := os.WriteFile(filepath.Join(dir, name), b, 0o600); err != nil {
			return err
		}
	}
	abs, err := filepath.Abs(dir)
	if err != nil {
		return err
	}
	for _, k := range kinds {
		if err := writeJSON(filepath.Join(dir, "server-"+k+".json"), serverConfig(l, k, priv, abs)); err != nil {
			return err
		}
	}
	var entries []obj
	for _, k := range kinds {
		entries = append(entries, entry(l, k))
	}
	if err := writeJSON(filepath.Join(dir, "servers.json"), entries); err != nil {
		return err
	}
	return writeJSON(filepath.Join(dir, "testnet.json"), l)
}

// x25519 asks the engine for a REALITY key pair.
func x25519(xray string) (priv, pub string, err error) {
	out, err := exec.Command(xray, "x25519").Output()
	if err != nil {
		return "", "", fmt.Errorf("%s x25519: %w", xray, err)
	}
	sc := bufio.NewScanner(bytes.NewReader(out))
	for sc.Scan() {
		k, v, ok := strings.Cut(sc.Text(), ":")
		if !ok {
			continue
		}
		v = strings.TrimSpace(v)
		switch {
		case strings.HasPrefix(k, "PrivateKey") || strings.HasPrefix(k, "Private key"):
			priv = v
		case strings.HasPrefix(k, "Password") || strings.HasPrefix(k, "Public key"):
			pub = v
		}
	}
	if priv == "" || pub == "" {
		return "", "", fmt.Errorf("%s x25519 printed no key pair: %q", xray, out)
	}
	return priv, pub, nil
}

var serverName = map[string]string{"tcp": camouflageName, "xhttp": xhttpName, "hysteria2": hysteriaName}

// serverConfig is one server engine: its inbound on the server port, and a way out that sends
// everything to 127.0.0.1 on the port asked for, from the kind's own source address, except
// the probe's name and the secure DNS server's address, which have their own local ports.
func serverConfig(l Layout, kind, priv, dir string) obj {
	tlsServer := obj{"certificates": []obj{{"certificateFile": filepath.Join(dir, "site.pem"), "keyFile": filepath.Join(dir, "site-key.pem")}}}
	var in obj
	switch kind {
	case "tcp":
		in = obj{"protocol": "vless",
			"settings": obj{"clients": []obj{{"id": l.UserID, "flow": "xtls-rprx-vision"}}, "decryption": "none"},
			"streamSettings": obj{"network": "raw", "security": "reality", "realitySettings": obj{
				"target": fmt.Sprintf("127.0.0.1:%d", l.Camouflage), "serverNames": []string{camouflageName},
				"privateKey": priv, "shortIds": []string{l.ShortID}}}}
	case "xhttp":
		tlsServer["alpn"] = []string{"h2", "http/1.1"}
		in = obj{"protocol": "vless",
			"settings":       obj{"clients": []obj{{"id": l.UserID}}, "decryption": "none"},
			"streamSettings": obj{"network": "xhttp", "xhttpSettings": obj{"path": "/velkora"}, "security": "tls", "tlsSettings": tlsServer}}
	case "hysteria2":
		tlsServer["alpn"] = []string{"h3"}
		in = obj{"protocol": "hysteria",
			"settings":       obj{"version": 2, "clients": []obj{{"auth": l.Password}}},
			"streamSettings": obj{"network": "hysteria", "hysteriaSettings": obj{"version": 2}, "security": "tls", "tlsSettings": tlsServer}}
	}
	in["tag"] = "in"
	in["listen"] = "127.0.0.1"
	in["port"] = l.Server[kind]
	src := l.Source[kind]
	return obj{
		"log":      obj{"loglevel": "warning", "access": "none"},
		"inbounds": []obj{in},
		"outbounds": []obj{
			{"tag": "out", "protocol": "freedom", "sendThrough": src, "settings": obj{"redirect": "127.0.0.1:0"}},
			{"tag": "probe", "protocol": "freedom", "sendThrough": src, "settings": obj{"redirect": fmt.Sprintf("127.0.0.1:%d", l.Probe)}},
			{"tag": "doh", "protocol": "freedom", "sendThrough": src, "settings": obj{"redirect": fmt.Sprintf("127.0.0.1:%d", l.DoH)}},
		},
		"routing": obj{"rules": []obj{
			{"domain": []string{"full:" + probeName}, "outboundTag": "probe"},
			{"ip": []string{dohAddress + "/32"}, "port": "443", "outboundTag": "doh"},
		}},
	}
}

var entryMeta = map[string][2]string{
	"tcp":       {"nl-1", "🇳🇱 Нидерланды"},
	"xhttp":     {"de-1", "🇩🇪 Германия"},
	"hysteria2": {"fi-1", "🇫🇮 Финляндия"},
}

// entry is what the service hands out for a server: an outbound ready for the engine. The
// TLS servers are checked against the pinned root and the server's name, which works alike
// on every system (a "verify" certificate only adds to the system's roots, and Windows builds
// of the engine ignore it).
func entry(l Layout, kind string) obj {
	var out obj
	switch kind {
	case "tcp":
		out = obj{"protocol": "vless",
			"settings": obj{"vnext": []obj{{"address": "127.0.0.1", "port": l.Front[kind],
				"users": []obj{{"id": l.UserID, "encryption": "none", "flow": "xtls-rprx-vision"}}}}},
			"streamSettings": obj{"network": "tcp", "security": "reality", "realitySettings": obj{
				"serverName": camouflageName, "fingerprint": "chrome", "password": l.PublicKey, "shortId": l.ShortID}}}
	case "xhttp":
		out = obj{"protocol": "vless",
			"settings": obj{"vnext": []obj{{"address": "127.0.0.1", "port": l.Front[kind],
				"users": []obj{{"id": l.UserID, "encryption": "none"}}}}},
			"streamSettings": obj{"network": "xhttp", "xhttpSettings": obj{"path": "/velkora", "mode": "auto"},
				"security": "tls", "tlsSettings": obj{"serverName": xhttpName, "fingerprint": "chrome",
					"alpn": []string{"h2"}, "pinnedPeerCertSha256": l.CASha256}}}
	case "hysteria2":
		out = obj{"protocol": "hysteria",
			"settings": obj{"version": 2, "address": "127.0.0.1", "port": l.Front[kind]},
			"streamSettings": obj{"network": "hysteria", "hysteriaSettings": obj{"version": 2, "auth": l.Password},
				"security": "tls", "tlsSettings": obj{"serverName": hysteriaName, "alpn": []string{"h3"}, "pinnedPeerCertSha256": l.CASha256}}}
	}
	m := entryMeta[kind]
	return obj{"id": m[0], "name": m[1], "kind": kind, "outbound": out}
}

func makeCA(name string) (*x509.Certificate, *ecdsa.PrivateKey, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, nil, err
	}
	t := &x509.Certificate{
		SerialNumber: serial(), Subject: pkix.Name{CommonName: name},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(30 * 24 * time.Hour),
		KeyUsage: x509.KeyUsageCertSign | x509.KeyUsageCRLSign, BasicConstraintsValid: true, IsCA: true,
	}
	der, err := x509.CreateCertificate(rand.Reader, t, t, &key.PublicKey, key)
	if err != nil {
		return nil, nil, err
	}
	c, err := x509.ParseCertificate(der)
	return c, key, err
}

func makeLeaf(ca *x509.Certificate, caKey *ecdsa.PrivateKey, names []string, ips []net.IP) (*x509.Certificate, *ecdsa.PrivateKey, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, nil, err
	}
	t := &x509.Certificate{
		SerialNumber: serial(), Subject: pkix.Name{CommonName: names[0]},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(30 * 24 * time.Hour),
		KeyUsage: x509.KeyUsageDigitalSignature, ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		DNSNames: names, IPAddresses: ips,
	}
	der, err := x509.CreateCertificate(rand.Reader, t, ca, &key.PublicKey, caKey)
	if err != nil {
		return nil, nil, err
	}
	c, err := x509.ParseCertificate(der)
	return c, key, err
}

func certPEM(c *x509.Certificate) []byte {
	return pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: c.Raw})
}

func keyPEM(k *ecdsa.PrivateKey) []byte {
	der, err := x509.MarshalPKCS8PrivateKey(k)
	if err != nil {
		panic(err) // a P-256 key always marshals
	}
	return pem.EncodeToMemory(&pem.Block{Type: "PRIVATE KEY", Bytes: der})
}

// certHash is a certificate's pin as the engine takes it: SHA-256 of its DER, in hex.
func certHash(c *x509.Certificate) string {
	h := sha256.Sum256(c.Raw)
	return hex.EncodeToString(h[:])
}

func serial() *big.Int {
	n, err := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 62))
	if err != nil {
		panic(err)
	}
	return n
}

func randomHex(n int) string {
	b := make([]byte, n)
	if _, err := rand.Read(b); err != nil {
		panic(err)
	}
	return hex.EncodeToString(b)
}

func uuid() string {
	b := make([]byte, 16)
	if _, err := rand.Read(b); err != nil {
		panic(err)
	}
	b[6] = b[6]&0x0f | 0x40
	b[8] = b[8]&0x3f | 0x80
	h := hex.EncodeToString(b)
	return h[0:8] + "-" + h[8:12] + "-" + h[12:16] + "-" + h[16:20] + "-" + h[20:]
}
