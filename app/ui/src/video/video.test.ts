// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { scriptPrompt, stripThinking } from '../api/video';
import { downloadName, engineCreateBody, estimateText, formatLength, lastErrorLine, stageOf, stockCharge, streamPath } from './logic';
import { isEnginePort, waitForEngine } from './engine';

describe('video rules', () => {
  it.each([[75, '1:15'], [9, '9s'], [60, '1:00'], [0, '0s'], [600, '10:00']])('length %d → %s', (s, t) => expect(formatLength(s)).toBe(t));

  it.each([
    [null, '720p', '$30.00'],
    [null, '480p', '$18.00'],
    [null, '1080p', '$60.00'],
    [{ resolutions: { '720p': { price_fen: 100 } } }, '720p', '$15.00'],
    [{ resolutions: { '720p': { price_fen: 'x' } } }, '720p', '$30.00'],
  ] as const)('estimate %j %s', (p, r, t) => expect(estimateText(p as Record<string, unknown> | null, r)).toBe(t));

  it.each([
    ['<think>plan</think>  A market at dawn. ', 'A market at dawn.'],
    ['Before<think>never closed', 'Before'],
    ['<THINK>a</THINK>x<think>b</think>y', 'xy'],
    ['plain', 'plain'],
  ])('think tags: %j', (input, out) => expect(stripThinking(input)).toBe(out));

  it.each([
    ['Traceback\n  File x\nValueError: no footage\n\n', 'ValueError: no footage'],
    ['one', 'one'],
    ['\n \n', 'Generation failed'],
    [undefined, 'Generation failed'],
  ])('last error line of %j', (e, t) => expect(lastErrorLine(e)).toBe(t));

  it.each([[0, 0], [24, 0], [25, 1], [74, 2], [75, 3], [100, 3], [NaN, 0]])('stage of %d is %d', (p, s) => expect(stageOf(p)).toBe(s));

  it('create body, stream path, download name, charge', () => {
    expect(engineCreateBody({ topic: 'Coffee', script: null, aspect: '9:16', bgm: 'none' })).toEqual({
      video_subject: 'Coffee', video_script: '', video_aspect: '9:16', voice_name: 'zh-CN-XiaoxiaoNeural-Female', voice_rate: 1.1,
      video_clip_duration: 3, subtitle_enabled: true, bgm_type: '', font_name: 'MicrosoftYaHeiBold.ttc', n_threads: 2,
    });
    expect(engineCreateBody({ topic: 'C', script: 'S', aspect: '1:1', bgm: 'custom', bgmFile: 'song.mp3' })).toMatchObject({ video_script: 'S', bgm_type: 'custom', bgm_file: 'song.mp3' });
    expect(engineCreateBody({ topic: 'C', script: '', aspect: '16:9', bgm: 'random' })).not.toHaveProperty('bgm_file');
    expect(streamPath('t 1', 'C:\\out\\final 1.mp4')).toBe('/api/v1/stream/t%201/final%201.mp4');
    expect(streamPath('t', '/x/y/a#b.mp4')).toBe('/api/v1/stream/t/a%23b.mp4');
    expect(downloadName('Stock video')).toBe('Stock video.mp4');
    expect(downloadName('clip.MP4')).toBe('clip.MP4');
    expect(stockCharge(500, 480)).toBe(20);
    expect(stockCharge(500, 600)).toBe(0);
    expect(stockCharge(null, 480)).toBe(0);
    expect(scriptPrompt('Pour-over')).toMatch(/\n\n# Initialization:\n- video subject: Pour-over\n- number of paragraphs: 1$/);
  });

  it.each([[18000, true], [18099, true], [1800, true], [8080, false], [28000, false], [18000.5, false], ['18000', false]])('engine port %j: %s', (p, ok) => expect(isEnginePort(p)).toBe(ok));

  it('an engine without a port gives up after 15 tries, 2 s apart', async () => {
    const waits: number[] = [];
    let asked = 0;
    const p = waitForEngine({ status: async () => (asked++, { installed: true, downloading: false, port: null }), sleep: async (ms) => void waits.push(ms) });
    await expect(p).rejects.toThrow('Stock video engine is not ready yet — please retry shortly (first launch takes ~10s)');
    expect(asked).toBe(15);
    expect(waits).toEqual(Array(14).fill(2000));
  });
});
