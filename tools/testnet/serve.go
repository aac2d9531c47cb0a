package main

import (
	"crypto/tls"
	"encoding/base64"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/miekg/dns"
)

type dnsFlags map[string]string

func (d dnsFlags) String() string { return fmt.Sprint(map[string]string(d)) }
func (d dnsFlags) Set(v string) error {
	name, addr, ok := strings.Cut(v, "=")
	if !ok || net.ParseIP(addr) == nil || name == "" {
		return fmt.Errorf("--dns wants NAME=ADDR, got %q", v)
	}
	d[dns.Fqdn(strings.ToLower(name))] = addr
	return nil
}

// world is what serve keeps: the forwarders and what the sites saw.
type world struct {
	l Layout

	mu      sync.Mutex
	fwd     map[string]*forwarder
	probes  map[string]int
	queries []string
	site    map[string]int
}

func runServe(args []string) error {
	if len(args) < 1 {
		return errors.New("serve: DIR missing")
	}
	dir := args[0]
	names := dnsFlags{}
	fs := flag.NewFlagSet("serve", flag.ContinueOnError)
	fs.Var(names, "dns", "a name the secure DNS server answers (NAME=ADDR), repeatable")
	if err := fs.Parse(args[1:]); err != nil {
		return err
	}
	l, err := readLayout(dir)
	if err != nil {
		return err
	}
	cert, err := tls.LoadX509KeyPair(filepath.Join(dir, "web.pem"), filepath.Join(dir, "web-key.pem"))
	if err != nil {
		return err
	}
	w := &world{l: l, fwd: map[string]*forwarder{}, probes: map[string]int{}, site: map[string]int{}}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS12}

	errs := make(chan error, 16)
	serveTLS := func(port int, h http.Handler) {
		ln, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", port))
		if err != nil {
			errs <- err
			return
		}
		srv := &http.Server{Handler: h, TLSConfig: tlsConf.Clone(), ErrorLog: log.New(io.Discard, "", 0)}
		go func() { errs <- srv.ServeTLS(ln, "", "") }()
	}
	serveHTTP := func(port int, h http.Handler) {
		ln, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", port))
		if err != nil {
			errs <- err
			return
		}
		go func() { errs <- (&http.Server{Handler: h, ErrorLog: log.New(io.Discard, "", 0)}).Serve(ln) }()
	}

	// The camouflage site: a plain TLS 1.3 site under its own name.
	serveTLS(l.Camouflage, http.HandlerFunc(func(rw http.ResponseWriter, r *http.Request) {
		io.WriteString(rw, "<!doctype html><title>velkora test site</title>\n")
	}))
	serveTLS(l.Probe, http.HandlerFunc(w.probe))
	serveTLS(l.DoH, http.HandlerFunc(func(rw http.ResponseWriter, r *http.Request) { w.doh(rw, r, names) }))
	serveHTTP(l.Site, http.HandlerFunc(w.siteHandler))
	serveHTTP(l.Control, http.HandlerFunc(w.control))
	if err := w.udpEcho(); err != nil {
		return err
	}
	for _, k := range kinds {
		f, err := newForwarder(k, l.Front[k], l.Server[k], k == "hysteria2", filepath.Join(dir, "record-"+k+".bin"))
		if err != nil {
			return err
		}
		w.fwd[k] = f
	}
	select {
	case err := <-errs:
		return err
	case <-time.After(100 * time.Millisecond):
	}
	fmt.Printf("testnet: serving on 127.0.0.1:%d-%d\n", l.Base, l.Base+9)
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, os.Interrupt, syscall.SIGTERM)
	select {
	case <-stop:
		return nil
	case err := <-errs:
		return err
	}
}

func host(addr string) string {
	h, _, err := net.SplitHostPort(addr)
	if err != nil {
		return addr
	}
	return h
}

func (w *world) probe(rw http.ResponseWriter, r *http.Request) {
	if r.URL.Path != "/generate_204" {
		http.NotFound(rw, r)
		return
	}
	w.mu.Lock()
	w.probes[w.l.kindOf(host(r.RemoteAddr))]++
	w.mu.Unlock()
	rw.WriteHeader(http.StatusNoContent)
}

// siteHandler answers which way the request came: "tunnel <kind>" through a server, else
// "direct". /bytes?n=N sends N bytes, for downloads.
func (w *world) siteHandler(rw http.ResponseWriter, r *http.Request) {
	kind := w.l.kindOf(host(r.RemoteAddr))
	w.mu.Lock()
	w.site[kind]++
	w.mu.Unlock()
	if r.URL.Path == "/bytes" {
		n, err := strconv.ParseInt(r.URL.Query().Get("n"), 10, 64)
		if err != nil || n < 0 {
			http.Error(rw, "n?", http.StatusBadRequest)
			return
		}
		rw.Header().Set("Content-Length", strconv.FormatInt(n, 10))
		buf := make([]byte, 256<<10)
		for n > 0 {
			c := min(n, int64(len(buf)))
			if _, err := rw.Write(buf[:c]); err != nil {
				return
			}
			n -= c
		}
		return
	}
	if kind == "direct" {
		io.WriteString(rw, "direct")
	} else {
		io.WriteString(rw, "tunnel "+kind)
	}
}

// udpEcho answers each datagram on the site's port with "<kind> " and the datagram.
func (w *world) udpEcho() error {
	pc, err := net.ListenPacket("udp", fmt.Sprintf("127.0.0.1:%d", w.l.Site))
	if err != nil {
		return err
	}
	go func() {
		buf := make([]byte, 65536)
		for {
			n, from, err := pc.ReadFrom(buf)
			if err != nil {
				return
			}
			reply := append([]byte(w.l.kindOf(host(from.String()))+" "), buf[:n]...)
			pc.WriteTo(reply, from)
		}
	}()
	return nil
}

// doh is a DNS-over-HTTPS server (GET ?dns= and POST) that knows only the names it was given.
func (w *world) doh(rw http.ResponseWriter, r *http.Request, names dnsFlags) {
	var wire []byte
	var err error
	switch r.Method {
	case http.MethodGet:
		wire, err = base64.RawURLEncoding.DecodeString(r.URL.Query().Get("dns"))
	case http.MethodPost:
		wire, err = io.ReadAll(io.LimitReader(r.Body, 65536))
	default:
		err = errors.New("method")
	}
	q := new(dns.Msg)
	if err == nil {
		err = q.Unpack(wire)
	}
	if err != nil || len(q.Question) == 0 {
		http.Error(rw, "bad query", http.StatusBadRequest)
		return
	}
	a := new(dns.Msg)
	a.SetReply(q)
	question := q.Question[0]
	name := strings.ToLower(question.Name)
	w.mu.Lock()
	w.queries = append(w.queries, strings.TrimSuffix(name, ".")+" "+dns.TypeToString[question.Qtype]+" via "+w.l.kindOf(host(r.RemoteAddr)))
	w.mu.Unlock()
	addr, known := names[name]
	switch {
	case !known:
		a.Rcode = dns.RcodeNameError
	case question.Qtype == dns.TypeA && net.ParseIP(addr).To4() != nil:
		a.Answer = append(a.Answer, &dns.A{Hdr: dns.RR_Header{Name: question.Name, Rrtype: dns.TypeA, Class: dns.ClassINET, Ttl: 60}, A: net.ParseIP(addr).To4()})
	case question.Qtype == dns.TypeAAAA && net.ParseIP(addr).To4() == nil:
		a.Answer = append(a.Answer, &dns.AAAA{Hdr: dns.RR_Header{Name: question.Name, Rrtype: dns.TypeAAAA, Class: dns.ClassINET, Ttl: 60}, AAAA: net.ParseIP(addr)})
	}
	out, err := a.Pack()
	if err != nil {
		http.Error(rw, err.Error(), http.StatusInternalServerError)
		return
	}
	rw.Header().Set("Content-Type", "application/dns-message")
	rw.Write(out)
}

// control: POST /drop?kind=K (the server stops answering: nothing passes its forwarder, new
// connections are not taken), POST /restore?kind=K, POST /delay?kind=K&ms=N (each chunk
// each way waits N ms), GET /stats (what each part saw, as JSON).
func (w *world) control(rw http.ResponseWriter, r *http.Request) {
	if r.URL.Path == "/stats" {
		w.mu.Lock()
		st := obj{"probes": w.probes, "doh": w.queries, "site": w.site}
		fw := obj{}
		for k, f := range w.fwd {
			fw[k] = f.stats()
		}
		st["forwarders"] = fw
		b, _ := json.Marshal(st)
		w.mu.Unlock()
		rw.Header().Set("Content-Type", "application/json")
		rw.Write(b)
		return
	}
	if r.Method != http.MethodPost {
		http.Error(rw, "POST", http.StatusMethodNotAllowed)
		return
	}
	f := w.fwd[r.URL.Query().Get("kind")]
	if f == nil {
		http.Error(rw, "kind?", http.StatusBadRequest)
		return
	}
	switch r.URL.Path {
	case "/drop":
		f.setDropped(true)
	case "/restore":
		f.setDropped(false)
	case "/delay":
		ms, err := strconv.Atoi(r.URL.Query().Get("ms"))
		if err != nil || ms < 0 || ms > 60000 {
			http.Error(rw, "ms?", http.StatusBadRequest)
			return
		}
		f.setDelay(time.Duration(ms) * time.Millisecond)
	default:
		http.NotFound(rw, r)
		return
	}
	io.WriteString(rw, "ok\n")
}
