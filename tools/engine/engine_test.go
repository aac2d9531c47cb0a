package main

import (
	"encoding/json"
	"reflect"
	"strings"
	"testing"
)

func TestParseArgs(t *testing.T) {
	cases := []struct {
		args []string
		want options
		ok   bool
	}{
		{[]string{"run", "-c", "a.json"}, options{file: "a.json"}, true},
		{[]string{"run", "-test", "-c", "a.json"}, options{test: true, file: "a.json"}, true},
		{[]string{"run", "-c", "a.json", "-test"}, options{test: true, file: "a.json"}, true},
		{[]string{"run", "-c", "-test"}, options{file: "-test"}, true}, // the file's name, as given
		{[]string{}, options{}, false},
		{[]string{"run"}, options{}, false},
		{[]string{"run", "-c"}, options{}, false},
		{[]string{"run", "-c", ""}, options{}, false},
		{[]string{"-c", "a.json"}, options{}, false},
		{[]string{"run", "-config", "a.json"}, options{}, false},
		{[]string{"run", "-c", "a.json", "-c", "b.json"}, options{}, false},
		{[]string{"run", "-test", "-test", "-c", "a.json"}, options{}, false},
		{[]string{"run", "-c", "a.json", "extra"}, options{}, false},
	}
	for _, c := range cases {
		got, ok := parseArgs(c.args)
		if ok != c.ok || (ok && got != c.want) {
			t.Errorf("parseArgs(%q) = %+v, %v; want %+v, %v", c.args, got, ok, c.want, c.ok)
		}
	}
}

func decode(t *testing.T, b []byte) map[string]interface{} {
	t.Helper()
	var m map[string]interface{}
	d := json.NewDecoder(strings.NewReader(string(b)))
	d.UseNumber()
	if err := d.Decode(&m); err != nil {
		t.Fatalf("translated text is not JSON: %v\n%s", err, b)
	}
	return m
}

func TestTranslateRewritesRulesAndSniffing(t *testing.T) {
	in := `// the program writes no comments, but the core's loader allows them
{
  "inbounds": [
    {"tag": "socks", "port": 10808, "sniffing": {"enabled": true, "destOverride": ["http", "quic", "tls"]}},
    {"tag": "http", "port": 10809, "sniffing": {"enabled": true, "destOverride": ["quic"]}},
    {"tag": "plain", "port": 1},
    "not an object"
  ],
  "routing": {"rules": [
    {"inboundTag": ["api"], "outboundTag": "api"},
    {"type": "chinaip", "ip": ["10.0.0.0/8"], "outboundTag": "direct"},
    7
  ]},
  "big": 12345678901234567890 /* kept exactly */
}`
	out, err := translate(strings.NewReader(in))
	if err != nil {
		t.Fatal(err)
	}
	m := decode(t, out)
	ins := m["inbounds"].([]interface{})
	sniff := func(i int) interface{} {
		return ins[i].(map[string]interface{})["sniffing"].(map[string]interface{})["destOverride"]
	}
	if got := sniff(0); !reflect.DeepEqual(got, []interface{}{"http", "tls"}) {
		t.Errorf("socks sniffing = %v", got)
	}
	if got := sniff(1); !reflect.DeepEqual(got, []interface{}{}) {
		t.Errorf("http sniffing = %v, want an empty list", got)
	}
	if _, has := ins[2].(map[string]interface{})["sniffing"]; has {
		t.Errorf("sniffing added to an inbound without it")
	}
	if ins[3] != "not an object" {
		t.Errorf("a non-object inbound changed: %v", ins[3])
	}
	rules := m["routing"].(map[string]interface{})["rules"].([]interface{})
	for i := 0; i < 2; i++ {
		if typ := rules[i].(map[string]interface{})["type"]; typ != "field" {
			t.Errorf("rule %d type = %v", i, typ)
		}
	}
	if rules[0].(map[string]interface{})["outboundTag"] != "api" {
		t.Errorf("rule 0 lost its members: %v", rules[0])
	}
	if rules[2] != json.Number("7") {
		t.Errorf("a non-object rule changed: %v", rules[2])
	}
	if m["big"] != json.Number("12345678901234567890") {
		t.Errorf("number changed: %v", m["big"])
	}
}

// The national list makes the real configuration hundreds of kilobytes; it must come through
// whole (and without the comment reader's spin on a nearly full buffer).
func TestTranslateLargeConfiguration(t *testing.T) {
	var ips []string
	for i := 0; i < 40000; i++ {
		ips = append(ips, `"10.`+strings.Repeat("1", 1+i%3)+`.0.0/16"`)
	}
	in := `{"routing": {"rules": [{"ip": [` + strings.Join(ips, ",") + `], "outboundTag": "direct"}]}}`
	out, err := translate(strings.NewReader(in))
	if err != nil {
		t.Fatal(err)
	}
	rule := decode(t, out)["routing"].(map[string]interface{})["rules"].([]interface{})[0].(map[string]interface{})
	if n := len(rule["ip"].([]interface{})); n != len(ips) {
		t.Errorf("%d ranges came through, want %d", n, len(ips))
	}
	if rule["type"] != "field" {
		t.Errorf("type = %v", rule["type"])
	}
}

func TestTranslateRefusesWhatIsNotAConfiguration(t *testing.T) {
	for _, in := range []string{
		``,
		`[]`,
		`"text"`,
		`{"inbounds": [}`,
		`{"a": 1} {"b": 2}`,
		`{"a": 1} trailing`,
	} {
		if out, err := translate(strings.NewReader(in)); err == nil {
			t.Errorf("translate(%q) accepted: %s", in, out)
		}
	}
}
