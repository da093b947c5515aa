#!/usr/bin/perl
# The plug-in's state block inside an LV2 state or preset file (Turtle):
# JUCE's LV2 wrapper stores it as the string property "…:StateString" in its
# own base-64 form (the byte count, a dot, then six bits a character, lowest
# bits first, from the alphabet below).
#   lv2-state-string.pl decode FILE          prints the block
#   lv2-state-string.pl edit FILE FROM TO    replaces "uiScale":FROM by TO in
#                                            the block, in the file
use strict;
use warnings;

my $alphabet = '.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+';
my $property = qr{(<[^>]*:StateString>\s*")(\d+\.[^"]*)(")};

sub decode_block {
    my ($text) = @_;
    my ($size, $chars) = split /\./, $text, 2;
    my $bits = '';
    for my $c (split //, $chars) {
        my $value = index($alphabet, $c);
        die "not JUCE base-64: '$c'\n" if $value < 0;
        $bits .= join '', map { ($value >> $_) & 1 } 0 .. 5;
    }
    my $bytes = '';
    for my $i (0 .. $size - 1) {
        my $byte = 0;
        $byte |= substr($bits, $i * 8 + $_, 1) << $_ for 0 .. 7;
        $bytes .= chr $byte;
    }
    return $bytes;
}

sub encode_block {
    my ($bytes) = @_;
    my $bits = join '', map { my $b = ord; join '', map { ($b >> $_) & 1 } 0 .. 7 } split //, $bytes;
    my $text = length($bytes) . '.';
    for (my $i = 0; $i < length $bits; $i += 6) {
        my $chunk = substr($bits, $i, 6);
        my $value = 0;
        $value |= substr($chunk, $_, 1) << $_ for 0 .. length($chunk) - 1;
        $text .= substr($alphabet, $value, 1);
    }
    return $text;
}

my ($mode, $file, $from, $to) = @ARGV;
open my $in, '<', $file or die "$file: $!\n";
my $turtle = do { local $/; <$in> };
close $in;
$turtle =~ $property or die "$file holds no state string\n";

if ($mode eq 'decode') {
    print decode_block($2);
} elsif ($mode eq 'edit') {
    my ($head, $text, $tail) = ($1, $2, $3);
    my $block = decode_block($text);
    my $pattern = '"uiScale":' . quotemeta($from) . '(?=[,\}])';
    $block =~ s/$pattern/"uiScale":$to/ or die "no \"uiScale\":$from in the block\n";
    my $edited = $head . encode_block($block) . $tail;
    $turtle =~ s/$property/$edited/;
    open my $out, '>', $file or die "$file: $!\n";
    print $out $turtle;
    close $out;
} else {
    die "usage: lv2-state-string.pl decode FILE | edit FILE FROM TO\n";
}
