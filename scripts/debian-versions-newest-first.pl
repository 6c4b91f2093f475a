#!/usr/bin/env perl
# Sorts lines by the Debian version in their first field, newest first, in
# dpkg's order (Debian Policy 5.6.12): the epoch as a number, then the
# upstream version and then the revision, each compared in runs of
# non-digits (letters before other characters, "~" before everything, even
# the end) and runs of digits (as numbers). A Mac has no dpkg to ask.
#
#   perl scripts/debian-versions-newest-first.pl <lines
use strict;
use warnings;

# The weight of one character of a non-digit run; the end of a run weighs 0.
sub weight {
  my ($c) = @_;
  return 0 if $c eq '';
  return -1 if $c eq '~';
  return ord($c) if $c =~ /[A-Za-z]/;
  return ord($c) + 256;
}

# Compares two upstream versions or two revisions.
sub compare_part {
  my ($a, $b) = @_;
  while ($a ne '' || $b ne '') {
    my ($a_text) = $a =~ /^(\D*)/;
    my ($b_text) = $b =~ /^(\D*)/;
    substr($a, 0, length $a_text) = '';
    substr($b, 0, length $b_text) = '';
    for my $i (0 .. (length $a_text > length $b_text ? length $a_text : length $b_text)) {
      my $order = weight(substr($a_text, $i, 1)) <=> weight(substr($b_text, $i, 1));
      return $order if $order;
    }
    my ($a_number) = $a =~ /^(\d*)/;
    my ($b_number) = $b =~ /^(\d*)/;
    substr($a, 0, length $a_number) = '';
    substr($b, 0, length $b_number) = '';
    s/^0+// for $a_number, $b_number;
    my $order = length $a_number <=> length $b_number || $a_number cmp $b_number;
    return $order if $order;
  }
  return 0;
}

# Splits a version into its epoch, upstream version and revision.
sub parts {
  my ($version) = @_;
  my $epoch = $version =~ s/^(\d+)://  ? $1 : 0;
  my $revision = $version =~ s/-([^-]*)$// ? $1 : '';
  return ($epoch, $version, $revision);
}

sub compare_versions {
  my @a = parts($_[0]);
  my @b = parts($_[1]);
  return $a[0] <=> $b[0] || compare_part($a[1], $b[1]) || compare_part($a[2], $b[2]);
}

my @lines = <STDIN>;
my %version = map { $_ => (split ' ', $_)[0] // '' } @lines;
print sort { compare_versions($version{$b}, $version{$a}) } @lines;
